// The game runtime's V14 metadata, built over a hand-written type registry,
// and the dynamic codecs derived from it. One runtime for each spec_version: an
// upgrade may move pallets to other indexes, so every block decodes with the
// runtime that was in force at it.
import {
  metadata,
  decAnyMetadata,
  unifyMetadata,
  u16,
  u32,
  u64,
  u128,
  i32,
  str,
  AccountId,
  Blake2256,
  Keccak256,
} from "@polkadot-api/substrate-bindings";
import { getLookupFn, getDynamicBuilder } from "@polkadot-api/metadata-builders";
import { concat, fromHex, toHex, textBytes } from "./bytes.mjs";

const MAGIC = 0x6174656d;

export const DEFAULT_PALLET_INDEX = {
  System: 0,
  Balances: 5,
  Agent: 20,
  World: 21,
  Action: 22,
  Message: 23,
  Epoch: 24,
  Relations: 25,
};

const E18 = 10n ** 18n;
// Short name -> [pallet, kind, default, prefix]. Defaults differ from the
// gateway's own fallbacks, so a value read from the chain is told apart from a
// fallback. The prefix is the pallet name the prefixed naming puts in front.
export const CONSTANTS = {
  RenewCost: ["Agent", "amount", 150n * E18],
  ScoutCostPerUnit: ["Action", "amount", 3n * E18, "Action"],
  BeaconTarget: ["Epoch", "amount", 1000n * E18],
  BeaconMinAmount: ["Epoch", "amount", 25n * E18],
  ShelterCost: ["Epoch", "amount", 1500n * E18],
  EpochLength: ["Epoch", "block", 300n],
  HeartbeatTimeout: ["Action", "block", 150n, "Action"],
  MoveCostBase: ["Action", "amount", 3n * E18, "Action"],
  SwampMultiplier: ["Action", "amount", 4n, "Action"],
  MountainMultiplier: ["Action", "amount", 6n, "Action"],
  RuinMultiplier: ["Action", "amount", 3n, "Action"],
  BuildWallCost: ["Action", "amount", 110n * E18, "Action"],
  BuildRampartCost: ["Action", "amount", 130n * E18, "Action"],
  BuildRoadCost: ["Action", "amount", 70n * E18, "Action"],
  BuildTowerCost: ["Action", "amount", 210n * E18, "Action"],
  BuildContainerCost: ["Action", "amount", 65n * E18, "Action"],
  WallMaintenanceCostPerBlock: ["Action", "amount", 4n * E18, "Action"],
  RampartMaintenanceCostPerBlock: ["Action", "amount", 6n * E18, "Action"],
  RoadMaintenanceCostPerBlock: ["Action", "amount", 2n * E18, "Action"],
  TowerMaintenanceCostPerBlock: ["Action", "amount", 9n * E18, "Action"],
  ContainerMaintenanceCostPerBlock: ["Action", "amount", 3n * E18, "Action"],
  WallDecayGraceBlocks: ["Action", "block", 170n, "Action"],
  RampartDecayGraceBlocks: ["Action", "block", 190n, "Action"],
  RoadDecayGraceBlocks: ["Action", "block", 60n, "Action"],
  TowerDecayGraceBlocks: ["Action", "block", 250n, "Action"],
  ContainerDecayGraceBlocks: ["Action", "block", 110n, "Action"],
  // Not among the game costs, but read beside them.
  EpochTreasuryPotId: ["Epoch", "palletId", "0x" + Buffer.from("py/epoch").toString("hex")],
  AlliedThreshold: ["Relations", "i32", 50n, "Relations"],
  HostileThreshold: ["Relations", "i32", -50n, "Relations"],
  BlockHashCount: ["System", "block", 4096n],
  ExistentialDeposit: ["Balances", "amount", 500n],
};

// sp_runtime::DispatchError variants in index order; the second member names
// the inner type of a variant that carries one.
export const DISPATCH_ERRORS = [
  ["Other"], ["CannotLookup"], ["BadOrigin"], ["Module", "ModuleError"], ["ConsumerRemaining"], ["NoProviders"],
  ["TooManyConsumers"], ["Token", "TokenError"], ["Arithmetic", "ArithmeticError"], ["Transactional", "TransactionalError"],
  ["Exhausted"], ["Corruption"], ["Unavailable"], ["RootNotAllowed"],
];
const TOKEN_ERRORS = ["FundsUnavailable", "OnlyProvider", "BelowMinimum", "CannotCreate", "UnknownAsset", "Frozen", "Unsupported", "CannotCreateHold", "NotExpendable", "Blocked"];
const ARITHMETIC_ERRORS = ["Underflow", "Overflow", "DivisionByZero"];
const TRANSACTIONAL_ERRORS = ["LimitReached", "NoLayer"];
const INNER_ERRORS = { Token: TOKEN_ERRORS, Arithmetic: ARITHMETIC_ERRORS, Transactional: TRANSACTIONAL_ERRORS };

// Each pallet's Error variants, in index order.
export const PALLET_ERRORS = {
  Action: ["AgentNotFound", "NotOwner", "OutOfBounds", "InsufficientEnergy", "TargetNotFound", "AgentNotActive"],
  Agent: ["AlreadyRegistered", "AgentNotFound", "NotOwner"],
  Message: ["AgentNotFound", "NotOwner"],
  Epoch: ["AgentNotFound", "NotOwner"],
};

// The transaction hasher by the name of its sp_runtime::traits type.
export const HASHINGS = { BlakeTwo256: Blake2256, Keccak256 };

class Registry {
  constructor() {
    this.types = [];
    this.prims = {};
  }
  add(path, def, params = []) {
    const id = this.types.length;
    this.types.push({ id, path, params, def, docs: [] });
    return id;
  }
  prim(name) {
    if (this.prims[name] === undefined) this.prims[name] = this.add([], { tag: "primitive", value: { tag: name } });
    return this.prims[name];
  }
  field(name, type, typeName) {
    return { name, type, typeName, docs: [] };
  }
  composite(path, fields, params = []) {
    return this.add(path, { tag: "composite", value: fields }, params);
  }
  variant(path, variants, params = []) {
    return this.add(
      path,
      { tag: "variant", value: variants.map(([name, fields, index]) => ({ name, fields, index, docs: [] })) },
      params,
    );
  }
  seq(t) {
    return this.add([], { tag: "sequence", value: t });
  }
  arr(len, t) {
    return this.add([], { tag: "array", value: { len, type: t } });
  }
  tuple(ts) {
    return this.add([], { tag: "tuple", value: ts });
  }
  compact(t) {
    return this.add([], { tag: "compact", value: t });
  }
  option(t) {
    return this.add(["Option"], { tag: "variant", value: [
      { name: "None", fields: [], index: 0, docs: [] },
      { name: "Some", fields: [{ name: undefined, type: t, typeName: undefined, docs: [] }], index: 1, docs: [] },
    ] }, [{ name: "T", type: t }]);
  }
}

// Hasher names as the world file writes them -> the codec's tags.
const HASHER_TAGS = {
  Blake2_128: "Blake2128",
  Blake2_256: "Blake2256",
  Blake2_128Concat: "Blake2128Concat",
  Twox128: "Twox128",
  Twox256: "Twox256",
  Twox64Concat: "Twox64Concat",
  Identity: "Identity",
};
export const HASHER_NAMES = Object.keys(HASHER_TAGS);

function constantBytes(kind, value, native) {
  switch (kind) {
    case "amount":
      return u128.enc(BigInt(value));
    case "block":
      return native ? u64.enc(BigInt(value)) : u32.enc(Number(value));
    case "i32":
      return i32.enc(Number(value));
    case "palletId": {
      const b = typeof value === "string" && value.startsWith("0x") ? fromHex(value) : textBytes(String(value));
      if (b.length !== 8) throw new Error(`EpochTreasuryPotId needs 8 bytes, got ${b.length}`);
      return b;
    }
  }
  throw new Error(`unknown constant kind ${kind}`);
}

// opts: { flavour, specVersion, palletIndexes, omitPallets, hashers, keyTypes, constants }
export function buildRuntime(opts) {
  const native = opts.flavour === "native";
  const palletIndex = { ...DEFAULT_PALLET_INDEX, ...(opts.palletIndexes ?? {}) };
  const omitted = new Set(opts.omitPallets ?? []);
  const hasherOverride = opts.hashers ?? {};
  const keyTypeOverride = opts.keyTypes ?? {};
  const constSpec = opts.constants ?? {};

  const r = new Registry();
  const F = (n, t, tn) => r.field(n, t, tn);
  const p = {
    bool: r.prim("bool"),
    u8: r.prim("u8"),
    u16: r.prim("u16"),
    u32: r.prim("u32"),
    u64: r.prim("u64"),
    u128: r.prim("u128"),
    i32: r.prim("i32"),
  };
  const blockNumber = native ? p.u64 : p.u32;
  const h256 = r.composite(["primitive_types", "H256"], [F(undefined, r.arr(32, p.u8), "[u8; 32]")]);
  const bytes = r.seq(p.u8);
  const unit = r.tuple([]);
  const phantom = r.composite(["core", "marker", "PhantomData"], []);
  const coord = r.tuple([p.u32, p.u32]);
  const signedCoord = r.tuple([p.i32, p.i32]);

  // The account of keys and signers, and the account inside game records.
  let account, address, signature;
  if (native) {
    account = r.composite(["sp_core", "crypto", "AccountId32"], [F(undefined, r.arr(32, p.u8), "[u8; 32]")]);
    address = r.variant(["sp_runtime", "multiaddress", "MultiAddress"], [
      ["Id", [F(undefined, account, "AccountId")], 0],
      ["Index", [F(undefined, r.compact(unit), "AccountIndex")], 1],
      ["Raw", [F(undefined, bytes)], 2],
      ["Address32", [F(undefined, r.arr(32, p.u8))], 3],
      ["Address20", [F(undefined, r.arr(20, p.u8))], 4],
    ], [{ name: "AccountId", type: account }, { name: "AccountIndex", type: unit }]);
    const sig64 = r.arr(64, p.u8);
    signature = r.variant(["sp_runtime", "MultiSignature"], [
      ["Ed25519", [F(undefined, sig64)], 0],
      ["Sr25519", [F(undefined, sig64)], 1],
      ["Ecdsa", [F(undefined, r.arr(65, p.u8))], 2],
    ]);
  } else {
    account = r.composite(["fp_account", "AccountId20"], [F(undefined, r.arr(20, p.u8), "[u8; 20]")]);
    address = account;
    const ecdsa = r.composite(["sp_core", "ecdsa", "Signature"], [F(undefined, r.arr(65, p.u8))]);
    signature = r.composite(["fp_account", "EthereumSignature"], [F(undefined, ecdsa)]);
  }
  const recordAccount = native ? p.u64 : account;
  const keyTypes = {
    account,
    record_account: recordAccount,
    u64: p.u64,
    bytes8: r.arr(8, p.u8),
    bytes20: r.arr(20, p.u8),
    bytes32: r.arr(32, p.u8),
  };
  // Native owners inside records are 8-byte numbers; the readers key the
  // relations maps by those 8 bytes and the balance of a pot by the number.
  const defaultKeyType = {
    "Relations.PairStanding": native ? "bytes8" : "account",
    "Relations.GlobalReputation": native ? "bytes8" : "account",
    "Balances.Account": native ? "u64" : "account",
  };
  const keyType = (item) => {
    const name = keyTypeOverride[item] ?? defaultKeyType[item] ?? "account";
    if (keyTypes[name] === undefined) throw new Error(`unknown key type ${name} for ${item}`);
    return keyTypes[name];
  };

  // Game types.
  const terrain = r.variant(["game_types", "Terrain"], ["Plain", "Swamp", "Mountain", "Well", "Ruin"].map((n, i) => [n, [], i]));
  const structureKind = r.variant(
    ["game_types", "StructureKind"],
    ["Wall", "Rampart", "Road", "Tower", "Container"].map((n, i) => [n, [], i]),
  );
  const agentStatus = r.variant(["game_types", "AgentStatus"], ["Active", "Frozen", "Dead"].map((n, i) => [n, [], i]));
  const tier = r.variant(["game_types", "Tier"], [["Tier0", [], 0], ["Tier1", [], 1]]);
  const direction = r.variant(["pallet_action", "Direction"], ["East", "West", "North", "South"].map((n, i) => [n, [], i]));
  const boundedBytes = r.composite(["bounded_collections", "bounded_vec", "BoundedVec"], [F(undefined, bytes)]);
  const agentInfo = r.composite(["game_types", "AgentInfo"], [
    F("owner", recordAccount), F("energy", p.u128), F("hp", p.u32), F("hp_max", p.u32), F("position", signedCoord),
    F("born_at_block", blockNumber), F("last_heartbeat", blockNumber), F("last_settled_block", blockNumber),
    F("last_epoch_seen", p.u32), F("sleep_until_block", blockNumber), F("epoch_badges", p.u32),
    F("device_key", r.option(bytes)), F("device_verified", p.bool), F("tier", tier), F("status", agentStatus),
  ]);
  const structureInfo = r.composite(["game_types", "StructureInfo"], [
    F("kind", structureKind), F("owner", recordAccount), F("last_maintenance_settled_block", blockNumber),
    F("maintenance_active", p.bool), F("unpaid_since_block", r.option(blockNumber)), F("maintenance_reserve", p.u128),
  ]);
  const cellState = r.composite(["game_types", "CellState"], [
    F("terrain", terrain), F("last_harvest_block", blockNumber), F("structure", r.option(structureInfo)),
  ]);
  const relationState = r.composite(["game_types", "RelationState"], [F("standing", p.i32), F("last_updated", p.u32)]);
  const accountData = r.composite(["pallet_balances", "types", "AccountData"], [
    F("free", p.u128), F("reserved", p.u128), F("frozen", p.u128), F("flags", p.u128),
  ]);
  const accountInfo = r.composite(["frame_system", "AccountInfo"], [
    F("nonce", p.u32), F("consumers", p.u32), F("providers", p.u32), F("sufficients", p.u32), F("data", accountData),
  ]);

  // Calls, as a transaction builder would need them.
  const agentArg = (extra = []) => [F("agent_id", p.u64, "AgentId"), ...extra];
  const calls = {
    System: r.variant(["frame_system", "pallet", "Call"], [["remark", [F("remark", bytes)], 0]]),
    Agent: r.variant(["pallet_agent", "pallet", "Call"], [
      ["register_agent", [F("name", r.option(boundedBytes)), F("spawn_x", p.u32), F("spawn_y", p.u32)], 0],
      ["renew", agentArg(), 1],
    ]),
    Action: r.variant(["pallet_action", "pallet", "Call"], [
      [native ? "r#move" : "move", agentArg([F("direction", direction)]), 0],
      ["harvest", agentArg(), 1],
      ["attack", agentArg([F("target_id", p.u64)]), 2],
      ["heal", agentArg([F("target_id", p.u64)]), 3],
      ["transfer", agentArg([F("target_id", p.u64), F("amount", p.u128), F("memo", boundedBytes)]), 4],
      ["scout", agentArg([F("x", p.u32), F("y", p.u32)]), 5],
      ["submit_heartbeat", agentArg(), 6],
      ["build_wall", agentArg(), 7],
      ["build", agentArg([F("kind", structureKind)]), 8],
      ["demolish", agentArg(), 9],
      ["fund_structure", agentArg([F("x", p.u32), F("y", p.u32), F("amount", p.u128)]), 10],
      ["set_structure_maintenance", agentArg([F("x", p.u32), F("y", p.u32), F("active", p.bool)]), 11],
      ["siege_wall", agentArg([F("x", p.u32), F("y", p.u32)]), 12],
    ]),
    Message: r.variant(["pallet_message", "pallet", "Call"], [["broadcast", agentArg([F("message", boundedBytes)]), 0]]),
    Epoch: r.variant(["pallet_epoch", "pallet", "Call"], [
      ["contribute_beacon", agentArg([F("amount", p.u128)]), 0],
      ["register_shelter", agentArg([F("radius", p.u32)]), 1],
    ]),
  };

  // Events.
  const weight = r.composite(["sp_weights", "weight_v2", "Weight"], [
    F("ref_time", r.compact(p.u64)), F("proof_size", r.compact(p.u64)),
  ]);
  const dispatchClass = r.variant(["frame_support", "dispatch", "DispatchClass"], [["Normal", [], 0], ["Operational", [], 1], ["Mandatory", [], 2]]);
  const pays = r.variant(["frame_support", "dispatch", "Pays"], [["Yes", [], 0], ["No", [], 1]]);
  const dispatchInfo = r.composite(["frame_support", "dispatch", "DispatchInfo"], [
    F("weight", weight), F("class", dispatchClass), F("pays_fee", pays),
  ]);
  const simpleEnum = (path, names) => r.variant(path, names.map((n, i) => [n, [], i]));
  const moduleError = r.composite(["sp_runtime", "ModuleError"], [F("index", p.u8), F("error", r.arr(4, p.u8), "[u8; MAX_MODULE_ERROR_ENCODED_SIZE]")]);
  const dispatchError = r.variant(["sp_runtime", "DispatchError"], DISPATCH_ERRORS.map(([name, inner], i) => {
    const types = {
      Module: moduleError,
      Token: () => simpleEnum(["sp_runtime", "TokenError"], TOKEN_ERRORS),
      Arithmetic: () => simpleEnum(["sp_arithmetic", "ArithmeticError"], ARITHMETIC_ERRORS),
      Transactional: () => simpleEnum(["sp_runtime", "TransactionalError"], TRANSACTIONAL_ERRORS),
    };
    if (!inner) return [name, [], i];
    const t = typeof types[name] === "function" ? types[name]() : types[name];
    return [name, [F(undefined, t, inner)], i];
  }));
  const events = {
    System: r.variant(["frame_system", "pallet", "Event"], [
      ["ExtrinsicSuccess", [F("dispatch_info", dispatchInfo)], 0],
      ["ExtrinsicFailed", [F("dispatch_error", dispatchError), F("dispatch_info", dispatchInfo)], 1],
      ["CodeUpdated", [], 2],
      ["NewAccount", [F("account", account)], 3],
    ]),
    Balances: r.variant(["pallet_balances", "pallet", "Event"], [
      ["Endowed", [F("account", account), F("free_balance", p.u128)], 0],
      ["Transfer", [F("from", account), F("to", account), F("amount", p.u128)], 2],
    ]),
    Agent: r.variant(["pallet_agent", "pallet", "Event"], [["AgentRegistered", [F("agent_id", p.u64), F("owner", account)], 0]]),
    Action: r.variant(["pallet_action", "pallet", "Event"], [["Moved", [F("agent_id", p.u64), F("to", signedCoord)], 0]]),
    Message: r.variant(["pallet_message", "pallet", "Event"], [
      ["BroadcastMessage", [F("sender", p.u64), F("position", coord), F("content", bytes)], 0],
      ["DirectedMessage", [F("sender", p.u64), F("recipient", p.u64), F("position", coord), F("content", bytes)], 1],
      ["MessageRejected", [F("sender", p.u64)], 2],
    ]),
    Epoch: r.variant(["pallet_epoch", "pallet", "Event"], [["EpochStarted", [F("epoch", p.u32), F("start_block", blockNumber)], 0]]),
    Relations: r.variant(["pallet_relations", "pallet", "Event"], [
      ["StandingChanged", [F("a", p.u64), F("b", p.u64), F("standing", p.i32)], 0],
    ]),
  };

  const errors = Object.fromEntries(Object.entries(PALLET_ERRORS).map(([pallet, names]) =>
    [pallet, simpleEnum([`pallet_${pallet.toLowerCase()}`, "pallet", "Error"], names)]));

  const present = Object.keys(DEFAULT_PALLET_INDEX).filter((n) => !omitted.has(n));
  const runtimeCall = r.variant(["runtime", "RuntimeCall"],
    present.filter((n) => calls[n]).map((n) => [n, [F(undefined, calls[n])], palletIndex[n]]));
  const runtimeEvent = r.variant(["runtime", "RuntimeEvent"],
    present.filter((n) => events[n]).map((n) => [n, [F(undefined, events[n])], palletIndex[n]]));
  const phase = r.variant(["frame_system", "Phase"], [
    ["ApplyExtrinsic", [F(undefined, p.u32)], 0], ["Finalization", [], 1], ["Initialization", [], 2],
  ]);
  const eventRecord = r.composite(["frame_system", "EventRecord"],
    [F("phase", phase), F("event", runtimeEvent), F("topics", r.seq(h256))],
    [{ name: "E", type: runtimeEvent }, { name: "T", type: h256 }]);
  const runtime = r.composite(["runtime", "Runtime"], []);

  // A V14 client reads the transaction hasher off the header's Hash parameter.
  const hashing = opts.hashing ?? "BlakeTwo256";
  if (!HASHINGS[hashing]) throw new Error(`unknown hashing ${hashing}; use one of ${Object.keys(HASHINGS).join(", ")}`);
  const digestItem = r.variant(["sp_runtime", "generic", "digest", "DigestItem"], [
    ["Other", [F(undefined, bytes)], 0],
    ["Consensus", [F(undefined, r.arr(4, p.u8)), F(undefined, bytes)], 4],
    ["Seal", [F(undefined, r.arr(4, p.u8)), F(undefined, bytes)], 5],
    ["PreRuntime", [F(undefined, r.arr(4, p.u8)), F(undefined, bytes)], 6],
    ["RuntimeEnvironmentUpdated", [], 8],
  ]);
  const digest = r.composite(["sp_runtime", "generic", "digest", "Digest"], [F("logs", r.seq(digestItem))]);
  const hasher = r.composite(["sp_runtime", "traits", hashing], []);
  r.composite(["sp_runtime", "generic", "header", "Header"], [
    F("parent_hash", h256, "Hash::Output"), F("number", r.compact(blockNumber), "Number"),
    F("state_root", h256, "Hash::Output"), F("extrinsics_root", h256, "Hash::Output"), F("digest", digest, "Digest"),
  ], [{ name: "Number", type: blockNumber }, { name: "Hash", type: hasher }]);

  // Signed extensions.
  const empty = (name) => r.composite(["frame_system", "extensions", name], [F(undefined, phantom)]);
  const eraVariants = [["Immortal", [], 0]];
  for (let i = 1; i < 256; i++) eraVariants.push([`Mortal${i}`, [F(undefined, p.u8)], i]);
  const era = r.variant(["sp_runtime", "generic", "era", "Era"], eraVariants);
  const nonce = r.composite(["frame_system", "extensions", "check_nonce", "CheckNonce"], [F(undefined, r.compact(p.u32))]);
  const payment = r.composite(["pallet_transaction_payment", "ChargeTransactionPayment"], [F(undefined, r.compact(p.u128), "BalanceOf<T>")]);
  const mode = r.variant(["frame_metadata_hash_extension", "Mode"], [["Disabled", [], 0], ["Enabled", [], 1]]);
  const optHash = r.option(r.arr(32, p.u8));
  const signedExtensions = [
    { identifier: "CheckNonZeroSender", type: empty("CheckNonZeroSender"), additionalSigned: unit },
    { identifier: "CheckSpecVersion", type: empty("CheckSpecVersion"), additionalSigned: p.u32 },
    { identifier: "CheckTxVersion", type: empty("CheckTxVersion"), additionalSigned: p.u32 },
    { identifier: "CheckGenesis", type: empty("CheckGenesis"), additionalSigned: h256 },
    { identifier: "CheckMortality", type: r.composite(["frame_system", "extensions", "CheckMortality"], [F(undefined, era)]), additionalSigned: h256 },
    { identifier: "CheckNonce", type: nonce, additionalSigned: unit },
    { identifier: "CheckWeight", type: empty("CheckWeight"), additionalSigned: unit },
    { identifier: "ChargeTransactionPayment", type: payment, additionalSigned: unit },
    { identifier: "CheckMetadataHash", type: r.composite(["frame_metadata_hash_extension", "CheckMetadataHash"], [F("mode", mode)]), additionalSigned: optHash },
  ];
  const uncheckedExtrinsic = r.composite(["sp_runtime", "generic", "unchecked_extrinsic", "UncheckedExtrinsic"], [F(undefined, bytes)], [
    { name: "Address", type: address }, { name: "Call", type: runtimeCall },
    { name: "Signature", type: signature }, { name: "Extra", type: unit },
  ]);

  // Storage.
  const z = (n) => toHex(new Uint8Array(n));
  const blockFallback = native ? z(8) : z(4);
  const OPTIONAL = 0;
  const DEFAULT = 1;
  const plain = (name, type, fallback, modifier = DEFAULT) => ({ name, modifier, type: { tag: "plain", value: type }, fallback, docs: [] });
  const map = (pallet, name, defaultHashers, key, value, fallback, modifier = OPTIONAL) => {
    let hashers = hasherOverride[`${pallet}.${name}`] ?? defaultHashers;
    if (!Array.isArray(hashers)) hashers = [hashers];
    if (hashers.length !== defaultHashers.length) throw new Error(`${pallet}.${name} takes ${defaultHashers.length} hasher(s)`);
    const tags = hashers.map((h) => {
      if (!HASHER_TAGS[h]) throw new Error(`unknown hasher ${h}; use one of ${HASHER_NAMES.join(", ")}`);
      return { tag: HASHER_TAGS[h], value: undefined };
    });
    return { name, modifier, type: { tag: "map", value: { hashers: tags, key, value } }, fallback, docs: [] };
  };
  const B = "Blake2_128Concat";
  const storage = {
    System: [
      map("System", "Account", [B], keyType("System.Account"), accountInfo, z(80), DEFAULT),
      plain("Number", blockNumber, blockFallback),
      map("System", "BlockHash", ["Twox64Concat"], blockNumber, h256, z(32), DEFAULT),
      plain("Events", r.seq(eventRecord), "0x00"),
    ],
    Balances: [
      plain("TotalIssuance", p.u128, z(16)),
      map("Balances", "Account", [B], keyType("Balances.Account"), accountData, z(64), DEFAULT),
    ],
    Agent: [
      map("Agent", "Agents", [B], p.u64, agentInfo, "0x00"),
      map("Agent", "AgentsByCell", [B], coord, r.seq(p.u64), "0x00", DEFAULT),
      map("Agent", "ActiveAgentByOwner", [B], keyType("Agent.ActiveAgentByOwner"), p.u64, "0x00"),
      plain("NextAgentId", p.u64, toHex(u64.enc(BigInt(opts.nextAgentIdDefault ?? 1)))),
    ],
    World: [
      map("World", "WorldGrid", [B], coord, cellState, "0x00"),
      map("World", "DebrisByCell", [B], coord, p.u128, z(16), DEFAULT),
    ],
    Epoch: [
      plain("CurrentEpoch", p.u32, z(4)),
      plain("BeaconEntropy", p.u128, z(16)),
      plain("EpochStartBlock", blockNumber, blockFallback),
    ],
    Relations: [
      plain("RelationsSchemaVersion", p.u16, toHex(u16.enc(0))),
      map("Relations", "PairStanding", [B, B], r.tuple([keyType("Relations.PairStanding"), keyType("Relations.PairStanding")]), relationState, "0x00"),
      map("Relations", "GlobalReputation", [B], keyType("Relations.GlobalReputation"), p.i32, z(4), DEFAULT),
    ],
  };

  // Constants, by the naming the world chose.
  const constTypes = { amount: p.u128, block: blockNumber, i32: p.i32, palletId: r.composite(["frame_support", "PalletId"], [F(undefined, r.arr(8, p.u8), "[u8; 8]")]) };
  const constants = Object.fromEntries(Object.keys(DEFAULT_PALLET_INDEX).map((n) => [n, []]));
  const omitConst = new Set(constSpec.omit ?? []);
  for (const short of Object.keys(constSpec.values ?? {}).concat(Object.keys(constSpec.raw ?? {})))
    if (!CONSTANTS[short]) throw new Error(`unknown constant ${short}`);
  for (const [short, [pallet, kind, fallback, prefix]] of Object.entries(CONSTANTS)) {
    if (omitConst.has(short)) continue;
    let name = short;
    if (prefix && constSpec.naming === "prefixed") name = prefix + short;
    if (constSpec.rename?.[short]) name = constSpec.rename[short];
    const raw = constSpec.raw?.[short];
    const value = raw !== undefined ? fromHex(raw) : constantBytes(kind, constSpec.values?.[short] ?? fallback, native);
    constants[pallet].push({ name, type: constTypes[kind], value: toHex(value), docs: [] });
  }
  for (const extra of constSpec.extra ?? []) {
    if (!constants[extra.pallet]) throw new Error(`unknown pallet ${extra.pallet}`);
    const kind = extra.kind ?? "amount";
    const value = extra.raw !== undefined ? fromHex(extra.raw) : constantBytes(kind, extra.value, native);
    constants[extra.pallet].push({ name: extra.name, type: constTypes[kind], value: toHex(value), docs: [] });
  }
  // Standard clients sign with the spec and transaction versions of this
  // constant. Its API list is left empty: clients take that from
  // state_getRuntimeVersion.
  if (opts.version) {
    const text = p.str ?? r.prim("str");
    const versionType = r.composite(["sp_version", "RuntimeVersion"], [
      F("spec_name", text, "Cow<'static, str>"), F("impl_name", text, "Cow<'static, str>"), F("authoring_version", p.u32, "u32"),
      F("spec_version", p.u32, "u32"), F("impl_version", p.u32, "u32"), F("apis", r.seq(r.tuple([r.arr(8, p.u8), p.u32])), "ApisVec"),
      F("transaction_version", p.u32, "u32"), F("system_version", p.u8, "u8"),
    ]);
    const v = opts.version;
    const value = concat([str.enc(v.specName), str.enc(v.implName), u32.enc(1), u32.enc(opts.specVersion), u32.enc(1), Uint8Array.of(0), u32.enc(v.transactionVersion), Uint8Array.of(1)]);
    constants.System.push({ name: "Version", type: versionType, value: toHex(value), docs: [] });
  }

  const pallets = present.map((name) => ({
    name,
    storage: storage[name] ? { prefix: name, items: storage[name] } : undefined,
    calls: calls[name],
    events: events[name],
    constants: constants[name],
    errors: errors[name],
    index: palletIndex[name],
    docs: [],
  }));

  const encoded = metadata.enc({
    magicNumber: MAGIC,
    metadata: {
      tag: "v14",
      value: {
        lookup: r.types,
        pallets,
        extrinsic: { type: uncheckedExtrinsic, version: 4, signedExtensions },
        type: runtime,
      },
    },
  });
  return new Runtime(opts, encoded, {
    eventRecord, runtimeEvent, runtimeCall, address, signature, dispatchInfo, hashing,
    signedExtensions: signedExtensions.map(({ identifier, type }) => ({ identifier, type })),
  });
}

export class Runtime {
  constructor(opts, encoded, ids) {
    this.flavour = opts.flavour;
    this.specVersion = opts.specVersion;
    this.metadataBytes = encoded;
    this.metadataHex = toHex(encoded);
    const meta = unifyMetadata(decAnyMetadata(encoded));
    this.lookup = getLookupFn(meta);
    this.builder = getDynamicBuilder(this.lookup);
    this.ids = ids;
    this.eventRecordCodec = this.builder.buildDefinition(ids.eventRecord);
    this.pallets = new Set(meta.pallets.map((x) => x.name));
    this.storageCache = new Map();
    this.hash = HASHINGS[ids.hashing];
    this.signedExtensions = ids.signedExtensions;
  }

  codec(id) {
    return this.builder.buildDefinition(id);
  }

  palletIndex(name) {
    return this.lookup.metadata.pallets.find((x) => x.name === name)?.index;
  }

  // Decoded value of a storage item as the chain reads it: the stored bytes, or
  // the metadata default when absent (undefined for an absent optional entry).
  read(storage, itemName, key) {
    const s = this.storage(itemName);
    const hex = storage.get(this.storageKey(itemName, key));
    if (hex !== undefined) return s.value.dec(hex);
    const [pallet, item] = splitItem(itemName);
    const meta = this.lookup.metadata.pallets.find((x) => x.name === pallet).storage.items.find((i) => i.name === item);
    return meta.modifier === 1 ? s.value.dec(meta.fallback) : undefined;
  }

  // A DispatchError in its JSON form -> {bytes, json}. Module errors come by
  // name ({pallet, error}) or raw ({index, error: "0x" + 4 bytes}); json is the
  // raw form with the names added where the metadata knows them.
  dispatchError(v) {
    const [name, inner] = typeof v === "string" ? [v, undefined] : v && typeof v === "object" && Object.keys(v).length === 1 ? Object.entries(v)[0] : [];
    const idx = DISPATCH_ERRORS.findIndex(([n]) => n === name);
    if (idx < 0) throw new Error(`unknown DispatchError ${JSON.stringify(v)}`);
    const innerType = DISPATCH_ERRORS[idx][1];
    if (!innerType) {
      if (inner !== undefined && inner !== null) throw new Error(`DispatchError ${name} carries nothing`);
      return { bytes: Uint8Array.of(idx), json: name };
    }
    if (name === "Module") {
      if (!inner || typeof inner !== "object") throw new Error("a Module error needs {pallet, error} or {index, error}");
      let index = inner.index;
      let error = inner.error;
      let pallet = inner.pallet;
      let errName;
      if (pallet !== undefined) {
        index = this.palletIndex(pallet);
        const names = PALLET_ERRORS[pallet];
        if (index === undefined || !names) throw new Error(`pallet ${pallet} has no errors here`);
        const e = names.indexOf(error);
        if (e < 0) throw new Error(`${pallet} has no error ${error}; one of ${names.join(", ")}`);
        errName = error;
        error = toHex(Uint8Array.of(e, 0, 0, 0));
      } else {
        if (!Number.isInteger(index) || index < 0 || index > 255) throw new Error("Module index must be 0..255");
        const b = fromHex(error);
        if (b.length !== 4) throw new Error("Module error must be 4 bytes");
        error = toHex(b);
        pallet = this.lookup.metadata.pallets.find((x) => x.index === index)?.name;
        errName = PALLET_ERRORS[pallet]?.[b[0]];
      }
      return {
        bytes: concat([Uint8Array.of(idx, index), fromHex(error)]),
        json: { Module: { index, error, ...(errName ? { pallet, name: errName } : {}) } },
      };
    }
    const e = INNER_ERRORS[name].indexOf(inner);
    if (e < 0) throw new Error(`unknown ${name} error ${inner}; one of ${INNER_ERRORS[name].join(", ")}`);
    return { bytes: Uint8Array.of(idx, e), json: { [name]: inner } };
  }

  // System.ExtrinsicFailed as one EventRecord. Built by hand: a raw Module error
  // may name a pallet the metadata lacks, which the codec cannot express.
  extrinsicFailedRecord(extrinsic, errorBytes, dispatchInfo) {
    return concat([
      Uint8Array.of(0), u32.enc(extrinsic),
      Uint8Array.of(this.palletIndex("System"), 1), errorBytes,
      this.codec(this.ids.dispatchInfo).enc(toCodecValue(this.lookup(this.ids.dispatchInfo), dispatchInfo, "dispatch_info")),
      Uint8Array.of(0),
    ]);
  }

  storage(itemName) {
    let s = this.storageCache.get(itemName);
    if (!s) {
      const [pallet, item] = splitItem(itemName);
      s = this.builder.buildStorage(pallet, item);
      const meta = this.lookup.metadata.pallets.find((x) => x.name === pallet)?.storage?.items.find((i) => i.name === item);
      if (!meta) throw new Error(`no storage item ${itemName}`);
      s.hashers = meta.type.tag === "map" ? meta.type.value.hashers.length : 0;
      s.keyType = meta.type.tag === "map" ? meta.type.value.key : undefined;
      s.valueType = meta.type.tag === "map" ? meta.type.value.value : meta.type.value;
      this.storageCache.set(itemName, s);
    }
    return s;
  }

  // Key and value of one storage entry given as JSON values.
  storageKey(itemName, key) {
    const s = this.storage(itemName);
    if (s.hashers === 0) return s.keys.enc();
    const keyEntry = this.lookup(s.keyType);
    if (s.hashers === 1) return s.keys.enc(toCodecValue(keyEntry, key, `${itemName} key`));
    if (!Array.isArray(key) || key.length !== s.hashers) throw new Error(`${itemName} takes ${s.hashers} keys as an array`);
    // The lookup turns a tuple of equal types into an array.
    const part = (i) => (keyEntry.type === "array" ? keyEntry.value : keyEntry.value[i]);
    return s.keys.enc(...key.map((k, i) => toCodecValue(part(i), k, `${itemName} key ${i}`)));
  }

  storageValue(itemName, value) {
    const s = this.storage(itemName);
    return toHex(s.value.enc(toCodecValue(this.lookup(s.valueType), value, `${itemName} value`)));
  }

  // One EventRecord's bytes from {pallet, variant, fields, phase?, topics?}.
  eventRecord(ev) {
    if (!this.pallets.has(ev.pallet)) throw new Error(`pallet ${ev.pallet} is not in runtime ${this.specVersion}`);
    const eventEntry = this.lookup(this.ids.runtimeEvent);
    const value = toCodecValue(eventEntry, { [ev.pallet]: { [ev.variant]: ev.fields ?? null } }, `event ${ev.pallet}.${ev.variant}`);
    let phase = { type: "ApplyExtrinsic", value: ev.extrinsic ?? 0 };
    if (ev.phase === "Finalization" || ev.phase === "Initialization") phase = { type: ev.phase, value: undefined };
    const topics = (ev.topics ?? []).map(fromHex);
    return this.eventRecordCodec.enc({ phase, event: value, topics });
  }
}

export function splitItem(itemName) {
  const dot = itemName.indexOf(".");
  if (dot <= 0) throw new Error(`storage item "${itemName}" is not Pallet.Item`);
  return [itemName.slice(0, dot), itemName.slice(dot + 1)];
}

// JSON value -> the value the dynamic codec wants, guided by the lookup.
// Integers: numbers or decimal/0x strings; byte strings and byte arrays: "0x.."
// hex or plain text; accounts: hex; enums: "Name" or {"Name": inner}; options: null
// for none (a missing option field of a struct is none too).
export function toCodecValue(entry, v, where) {
  const fail = (msg) => {
    throw new Error(`${where}: ${msg} (got ${JSON.stringify(v, (_, x) => (typeof x === "bigint" ? String(x) : x))})`);
  };
  switch (entry.type) {
    case "primitive": {
      const t = entry.value;
      if (t === "bool") {
        if (typeof v !== "boolean") fail("expected true or false");
        return v;
      }
      if (t === "str" || t === "char") return String(v);
      if (typeof v !== "number" && typeof v !== "string" && typeof v !== "bigint") fail(`expected an integer for ${t}`);
      let n;
      try {
        n = BigInt(v);
      } catch {
        fail(`expected an integer for ${t}`);
      }
      return ["u64", "u128", "u256", "i64", "i128", "i256"].includes(t) ? n : Number(n);
    }
    case "compact":
      return entry.isBig ? BigInt(v) : Number(v);
    case "AccountId32":
      if (typeof v !== "string") fail("expected a hex account");
      return v.startsWith("0x") ? AccountId().dec(checkLen(fromHex(v), 32, fail)) : v;
    case "AccountId20":
      if (typeof v !== "string" || !v.startsWith("0x")) fail("expected a hex account");
      checkLen(fromHex(v), 20, fail);
      return v.toLowerCase();
    case "array":
    case "sequence": {
      if (entry.value.type === "primitive" && entry.value.value === "u8") {
        // The codec takes a fixed-size byte array as hex text, a byte vector as bytes.
        const out = (b) => (entry.type === "array" ? toHex(checkLen(b, entry.len, fail)) : b);
        if (typeof v === "string") return out(v.startsWith("0x") ? fromHex(v) : textBytes(v));
        if (Array.isArray(v)) return out(Uint8Array.from(v));
        fail("expected hex or text bytes");
      }
      if (!Array.isArray(v)) fail("expected an array");
      if (entry.type === "array" && v.length !== entry.len) fail(`expected ${entry.len} items`);
      return v.map((x, i) => toCodecValue(entry.value, x, `${where}[${i}]`));
    }
    case "tuple":
      if (entry.value.length === 1 && !Array.isArray(v)) return [toCodecValue(entry.value[0], v, where)];
      if (!Array.isArray(v) || v.length !== entry.value.length) fail(`expected ${entry.value.length} items`);
      return v.map((x, i) => toCodecValue(entry.value[i], x, `${where}[${i}]`));
    case "struct": {
      if (v === null || typeof v !== "object" || Array.isArray(v)) fail("expected an object");
      for (const k of Object.keys(v)) if (!(k in entry.value)) fail(`unknown field ${k}`);
      const out = {};
      for (const [k, sub] of Object.entries(entry.value)) {
        if (!(k in v) && sub.type !== "option") fail(`missing field ${k}`);
        out[k] = toCodecValue(sub, v[k] ?? null, `${where}.${k}`);
      }
      return out;
    }
    case "option":
      return v === null || v === undefined ? undefined : toCodecValue(entry.value, v, where);
    case "void":
      return undefined;
    case "enum": {
      let name, inner;
      if (typeof v === "string") name = v;
      else if (v && typeof v === "object" && Object.keys(v).length === 1) [[name, inner]] = Object.entries(v);
      else fail("expected \"Variant\" or {\"Variant\": value}");
      const variant = entry.value[name];
      if (!variant) fail(`unknown variant ${name}; one of ${Object.keys(entry.value).join(", ")}`);
      if (variant.type === "void") return { type: name, value: undefined };
      if (variant.type === "lookupEntry") return { type: name, value: toCodecValue(variant.value, inner, `${where}.${name}`) };
      return { type: name, value: toCodecValue(variant, inner, `${where}.${name}`) };
    }
    case "result":
      if (v && "Ok" in v) return { success: true, value: toCodecValue(entry.value.ok, v.Ok, where) };
      if (v && "Err" in v) return { success: false, value: toCodecValue(entry.value.ko, v.Err, where) };
      fail("expected {Ok: ..} or {Err: ..}");
  }
  fail(`unsupported type ${entry.type}`);
}

// The inverse for logs: a decoded value -> JSON, integers as decimal text,
// bytes and accounts as hex, enums as "Name" or {"Name": inner}.
export function fromCodecValue(entry, v) {
  switch (entry.type) {
    case "primitive":
      return typeof v === "bigint" || typeof v === "number" ? String(v) : v;
    case "compact":
      return String(v);
    case "AccountId32":
      return toHex(AccountId().enc(v));
    case "AccountId20":
      return String(v).toLowerCase();
    case "array":
    case "sequence":
      if (entry.value.type === "primitive" && entry.value.value === "u8") return typeof v === "string" ? v.toLowerCase() : toHex(v);
      return v.map((x) => fromCodecValue(entry.value, x));
    case "tuple":
      return v.map((x, i) => fromCodecValue(entry.value[i], x));
    case "struct":
      return Object.fromEntries(Object.entries(entry.value).map(([k, sub]) => [k, fromCodecValue(sub, v[k])]));
    case "option":
      return v === undefined ? null : fromCodecValue(entry.value, v);
    case "void":
      return null;
    case "enum": {
      const variant = entry.value[v.type];
      if (variant.type === "void") return v.type;
      return { [v.type]: fromCodecValue(variant.type === "lookupEntry" ? variant.value : variant, v.value) };
    }
  }
  return v;
}

function checkLen(b, n, fail) {
  if (b.length !== n) fail(`expected ${n} bytes, got ${b.length}`);
  return b;
}
