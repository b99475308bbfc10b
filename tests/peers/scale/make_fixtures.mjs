// Builds the metadata fixtures of a small game runtime with the independent
// codec, and the storage keys that codec derives for them.
//
//   node make_fixtures.mjs <output folder>
//
// Four runtimes: native v14 (extrinsic 4, call "r#move"), frontier v15
// (extrinsic 4, call "move"), native v16 (extrinsic 5 only, "r#move") and
// frontier v16 (extrinsic 5 only, Keccak-256 hashing, "move").
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { metadata, decAnyMetadata, unifyMetadata, u8, u16, u32, u64, u128 } from "@polkadot-api/substrate-bindings";
import { getLookupFn, getDynamicBuilder } from "@polkadot-api/metadata-builders";

const MAGIC = 0x6174656d;
const hex = (bytes) => "0x" + Buffer.from(bytes).toString("hex");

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
}

function build(flavour, version, moveName, extrinsicVersions, hashing) {
  const native = flavour === "native";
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
  const h256 = r.composite(["primitive_types", "H256"], [F(undefined, r.arr(32, p.u8))]);
  const bytes = r.seq(p.u8);
  const unit = r.tuple([]);
  const phantom = r.composite(["core", "marker", "PhantomData"], []);

  let account, address, signature;
  if (native) {
    account = r.composite(["sp_core", "crypto", "AccountId32"], [F(undefined, r.arr(32, p.u8), "[u8; 32]")]);
    address = r.variant(
      ["sp_runtime", "multiaddress", "MultiAddress"],
      [
        ["Id", [F(undefined, account, "AccountId")], 0],
        ["Index", [F(undefined, r.compact(unit), "AccountIndex")], 1],
        ["Raw", [F(undefined, bytes)], 2],
        ["Address32", [F(undefined, r.arr(32, p.u8))], 3],
        ["Address20", [F(undefined, r.arr(20, p.u8))], 4],
      ],
    );
    const sig64 = r.arr(64, p.u8);
    signature = r.variant(
      ["sp_runtime", "MultiSignature"],
      [
        ["Ed25519", [F(undefined, sig64)], 0],
        ["Sr25519", [F(undefined, sig64)], 1],
        ["Ecdsa", [F(undefined, r.arr(65, p.u8))], 2],
      ],
    );
  } else {
    account = r.composite(["fp_account", "AccountId20"], [F(undefined, r.arr(20, p.u8), "[u8; 20]")]);
    address = account;
    const ecdsa = r.composite(["sp_core", "ecdsa", "Signature"], [F(undefined, r.arr(65, p.u8))]);
    signature = r.composite(["fp_account", "EthereumSignature"], [F(undefined, ecdsa)]);
  }

  // Game types.
  const direction = r.variant(
    ["pallet_action", "Direction"],
    ["East", "West", "North", "South"].map((n, i) => [n, [], i]),
  );
  const structureKind = r.variant(
    ["game_types", "StructureKind"],
    ["Wall", "Rampart", "Road", "Tower", "Container"].map((n, i) => [n, [], i]),
  );
  const boundedBytes = r.composite(["bounded_collections", "bounded_vec", "BoundedVec"], [F(undefined, bytes)]);
  const coord = r.tuple([p.u32, p.u32]);
  const agentIds = r.seq(p.u64);
  const relationState = r.composite(
    ["game_types", "RelationState"],
    [F("standing", p.i32), F("last_updated", p.u32)],
  );
  const accountData = r.composite(
    ["pallet_balances", "types", "AccountData"],
    [F("free", p.u128), F("reserved", p.u128), F("frozen", p.u128), F("flags", p.u128)],
  );

  const agent = (extra = []) => [F("agent_id", p.u64, "AgentId"), ...extra];
  const actionCall = r.variant(["pallet_action", "pallet", "Call"], [
    [moveName, agent([F("direction", direction)]), 0],
    ["harvest", agent(), 1],
    ["attack", agent([F("target_id", p.u64)]), 2],
    ["heal", agent([F("target_id", p.u64)]), 3],
    ["transfer", agent([F("target_id", p.u64), F("amount", p.u128), F("memo", boundedBytes)]), 4],
    ["scout", agent([F("x", p.u32), F("y", p.u32)]), 5],
    ["submit_heartbeat", agent(), 6],
    ["build_wall", agent(), 7],
    ["build", agent([F("kind", structureKind)]), 8],
    ["demolish", agent(), 9],
    ["fund_structure", agent([F("x", p.u32), F("y", p.u32), F("amount", p.u128)]), 10],
    ["set_structure_maintenance", agent([F("x", p.u32), F("y", p.u32), F("active", p.bool)]), 11],
    ["siege_wall", agent([F("x", p.u32), F("y", p.u32)]), 12],
  ]);
  const agentCall = r.variant(["pallet_agent", "pallet", "Call"], [
    ["register_agent", [F("device_key", r.variant(["Option"], [["None", [], 0], ["Some", [F(undefined, bytes)], 1]]))], 0],
    ["renew", agent(), 1],
  ]);
  const messageCall = r.variant(["pallet_message", "pallet", "Call"], [["broadcast", agent([F("message", boundedBytes)]), 0]]);
  const epochCall = r.variant(["pallet_epoch", "pallet", "Call"], [
    ["contribute_beacon", agent([F("amount", p.u128)]), 0],
    ["register_shelter", agent([F("radius", p.u32)]), 1],
  ]);
  const systemCall = r.variant(["frame_system", "pallet", "Call"], [["remark", [F("remark", bytes)], 0]]);
  const palletIndex = { System: 0, Balances: 5, Agent: 20, World: 21, Action: 22, Message: 23, Epoch: 24, Relations: 25 };
  const runtimeCall = r.variant(["runtime", "RuntimeCall"], [
    ["System", [F(undefined, systemCall)], palletIndex.System],
    ["Agent", [F(undefined, agentCall)], palletIndex.Agent],
    ["Action", [F(undefined, actionCall)], palletIndex.Action],
    ["Message", [F(undefined, messageCall)], palletIndex.Message],
    ["Epoch", [F(undefined, epochCall)], palletIndex.Epoch],
  ]);
  const runtimeEvent = r.variant(["runtime", "RuntimeEvent"], []);
  const runtimeError = r.variant(["runtime", "RuntimeError"], []);

  // Signed extensions.
  const empty = (name) => r.composite(["frame_system", "extensions", name], [F(undefined, phantom)]);
  const eraVariants = [["Immortal", [], 0]];
  for (let i = 1; i < 256; i++) eraVariants.push([`Mortal${i}`, [F(undefined, p.u8)], i]);
  const era = r.variant(["sp_runtime", "generic", "era", "Era"], eraVariants);
  const nonce = r.composite(["frame_system", "extensions", "check_nonce", "CheckNonce"], [F(undefined, r.compact(p.u32))]);
  const payment = r.composite(
    ["pallet_transaction_payment", "ChargeTransactionPayment"],
    [F(undefined, r.compact(p.u128), "BalanceOf<T>")],
  );
  const mode = r.variant(["frame_metadata_hash_extension", "Mode"], [["Disabled", [], 0], ["Enabled", [], 1]]);
  const optHash = r.variant(["Option"], [["None", [], 0], ["Some", [F(undefined, r.arr(32, p.u8))], 1]], [
    { name: "T", type: r.arr(32, p.u8) },
  ]);
  const extensions = [];
  if (extrinsicVersions.includes(5)) {
    const verify = r.variant(["pallet_verify_signature", "extension", "VerifySignature"], [
      ["Signed", [F("signature", signature), F("account", account)], 0],
      ["Disabled", [], 1],
    ]);
    extensions.push({ identifier: "VerifySignature", type: verify, additionalSigned: unit });
  }
  extensions.push(
    { identifier: "CheckNonZeroSender", type: empty("CheckNonZeroSender"), additionalSigned: unit },
    { identifier: "CheckSpecVersion", type: empty("CheckSpecVersion"), additionalSigned: p.u32 },
    { identifier: "CheckTxVersion", type: empty("CheckTxVersion"), additionalSigned: p.u32 },
    { identifier: "CheckGenesis", type: empty("CheckGenesis"), additionalSigned: h256 },
    { identifier: "CheckMortality", type: r.composite(["frame_system", "extensions", "CheckMortality"], [F(undefined, era)]), additionalSigned: h256 },
    { identifier: "CheckNonce", type: nonce, additionalSigned: unit },
    { identifier: "CheckWeight", type: empty("CheckWeight"), additionalSigned: unit },
    { identifier: "ChargeTransactionPayment", type: payment, additionalSigned: unit },
    { identifier: "CheckMetadataHash", type: r.composite(["frame_metadata_hash_extension", "CheckMetadataHash"], [F("mode", mode)]), additionalSigned: optHash },
  );
  const uncheckedExtrinsic = r.composite(
    ["sp_runtime", "generic", "unchecked_extrinsic", "UncheckedExtrinsic"],
    [F(undefined, bytes)],
    [
      { name: "Address", type: address },
      { name: "Call", type: runtimeCall },
      { name: "Signature", type: signature },
      { name: "Extra", type: unit },
    ],
  );
  const hasher = r.composite(["sp_runtime", "traits", hashing], []);

  // Pallets.
  const u64le = (v) => hex(u64.enc(BigInt(v)));
  const plain = (name, type, fallback, modifier = 1) => ({ name, modifier, type: { tag: "plain", value: type }, fallback, docs: [] });
  const map = (name, hashers, key, value, fallback, modifier = 0) => ({
    name,
    modifier,
    type: { tag: "map", value: { hashers: hashers.map((tag) => ({ tag, value: undefined })), key, value } },
    fallback,
    docs: [],
  });
  const blockConst = (v) => (native ? u64le(v) : hex(u32.enc(v)));
  const agentInfo = r.composite(["game_types", "AgentInfo"], [
    F("owner", account), F("energy", p.u128), F("hp", p.u32), F("hp_max", p.u32), F("position", coord),
    F("born_at_block", blockNumber), F("last_heartbeat", blockNumber), F("last_settled_block", blockNumber),
    F("last_epoch_seen", p.u32), F("sleep_until_block", blockNumber), F("epoch_badges", p.u32),
  ]);
  const cellState = r.composite(["game_types", "CellState"], [F("terrain", p.u8), F("last_harvest_block", blockNumber)]);
  const pallets = [
    {
      name: "System",
      storage: {
        prefix: "System",
        items: [
          plain("Number", blockNumber, native ? u64le(0) : hex(u32.enc(0))),
          map("BlockHash", ["Twox64Concat"], blockNumber, h256, hex(new Uint8Array(32)), 1),
          map("Account", ["Blake2128Concat"], account, accountData, hex(new Uint8Array(64)), 1),
        ],
      },
      calls: systemCall,
      constants: [{ name: "BlockHashCount", type: blockNumber, value: blockConst(4096), docs: [] }],
      index: palletIndex.System,
      associatedTypes: [{ name: "Hashing", type: hasher, docs: [] }],
    },
    {
      name: "Balances",
      storage: { prefix: "Balances", items: [map("Account", ["Blake2128Concat"], account, accountData, hex(new Uint8Array(64)), 1)] },
      constants: [{ name: "ExistentialDeposit", type: p.u128, value: hex(u128.enc(500n)), docs: [] }],
      index: palletIndex.Balances,
    },
    {
      name: "Agent",
      storage: {
        prefix: "Agent",
        items: [
          map("Agents", ["Blake2128Concat"], p.u64, agentInfo, "0x00"),
          plain("NextAgentId", p.u64, u64le(1)),
          map("ActiveAgentByOwner", ["Blake2128Concat"], account, p.u64, "0x00"),
          map("AgentsByCell", ["Blake2128Concat"], coord, agentIds, "0x00", 1),
        ],
      },
      calls: agentCall,
      constants: [
        { name: "HeartbeatInterval", type: blockNumber, value: blockConst(200), docs: [] },
        { name: "RegistrationDeposit", type: p.u128, value: hex(u128.enc(10n ** 18n)), docs: [] },
      ],
      index: palletIndex.Agent,
    },
    {
      name: "World",
      storage: {
        prefix: "World",
        items: [
          map("WorldGrid", ["Blake2128Concat"], coord, cellState, "0x00"),
          map("DebrisByCell", ["Twox64Concat"], coord, p.u128, hex(u128.enc(0n)), 1),
          // One item per remaining hasher, so that every hasher is checked.
          map("ProbeBlake2_128", ["Blake2128"], p.u64, p.u32, "0x00"),
          map("ProbeBlake2_256", ["Blake2256"], p.u64, p.u32, "0x00"),
          map("ProbeTwox128", ["Twox128"], p.u64, p.u32, "0x00"),
          map("ProbeTwox256", ["Twox256"], p.u64, p.u32, "0x00"),
          map("ProbeIdentity", ["Identity"], p.u64, p.u32, "0x00"),
          map("ProbeDouble", ["Twox64Concat", "Blake2128Concat"], r.tuple([p.u32, p.u64]), p.u32, "0x00"),
        ],
      },
      constants: [],
      index: palletIndex.World,
    },
    {
      name: "Action",
      calls: actionCall,
      constants: [
        { name: "MoveCostBase", type: p.u128, value: hex(u128.enc(3n * 10n ** 17n)), docs: [] },
        { name: "HarvestCooldown", type: blockNumber, value: blockConst(10), docs: [] },
      ],
      index: palletIndex.Action,
    },
    { name: "Message", calls: messageCall, constants: [], index: palletIndex.Message },
    {
      name: "Epoch",
      storage: {
        prefix: "Epoch",
        items: [
          plain("CurrentEpoch", p.u32, hex(u32.enc(0))),
          plain("BeaconEntropy", p.u128, hex(u128.enc(0n))),
          plain("EpochStartBlock", blockNumber, blockConst(0)),
        ],
      },
      calls: epochCall,
      constants: [{ name: "EpochLength", type: blockNumber, value: blockConst(14400), docs: [] }],
      index: palletIndex.Epoch,
    },
    {
      name: "Relations",
      storage: {
        prefix: "Relations",
        items: [
          plain("RelationsSchemaVersion", p.u16, hex(u16.enc(0))),
          map("PairStanding", ["Blake2128Concat", "Blake2128Concat"], r.tuple([p.u64, p.u64]), relationState, "0x00"),
          map("GlobalReputation", ["Twox64Concat"], p.u64, p.i32, hex(u32.enc(0)), 1),
        ],
      },
      constants: [],
      index: palletIndex.Relations,
    },
  ];

  const v14Pallet = (x) => ({
    name: x.name,
    storage: x.storage,
    calls: x.calls,
    events: undefined,
    constants: x.constants,
    errors: undefined,
    index: x.index,
    docs: [],
  });
  let value;
  if (version === 14) {
    value = {
      lookup: r.types,
      pallets: pallets.map(v14Pallet),
      extrinsic: { type: uncheckedExtrinsic, version: extrinsicVersions[0], signedExtensions: extensions },
      type: runtimeCall,
      apis: [],
    };
  } else if (version === 15) {
    value = {
      lookup: r.types,
      pallets: pallets.map(v14Pallet),
      extrinsic: {
        version: extrinsicVersions[0],
        address,
        call: runtimeCall,
        signature,
        extra: unit,
        signedExtensions: extensions,
      },
      type: runtimeCall,
      apis: [],
      outerEnums: { call: runtimeCall, event: runtimeEvent, error: runtimeError },
      custom: [],
    };
  } else {
    const notDeprecated = { tag: "NotDeprecated", value: undefined };
    value = {
      lookup: r.types,
      pallets: pallets.map((x) => ({
        name: x.name,
        storage: x.storage && {
          prefix: x.storage.prefix,
          items: x.storage.items.map((i) => ({ ...i, deprecationInfo: notDeprecated })),
        },
        calls: x.calls === undefined ? undefined : { type: x.calls, deprecationInfo: [] },
        events: undefined,
        constants: x.constants.map((c) => ({ ...c, deprecationInfo: notDeprecated })),
        errors: undefined,
        associatedTypes: x.associatedTypes ?? [],
        viewFns: [],
        index: x.index,
        docs: [],
        deprecationInfo: notDeprecated,
      })),
      extrinsic: {
        version: extrinsicVersions,
        address,
        call: runtimeCall,
        signature,
        signedExtensionsByVersion: [[0, extensions.map((_, i) => i)]],
        signedExtensions: extensions,
      },
      apis: [],
      outerEnums: { call: runtimeCall, event: runtimeEvent, error: runtimeError },
      custom: [],
    };
  }
  return metadata.enc({ magicNumber: MAGIC, metadata: { tag: `v${version}`, value } });
}

const fixtures = [
  { name: "native_v14", flavour: "native", version: 14, move: "r#move", extrinsic: [4], hashing: "BlakeTwo256" },
  { name: "frontier_v15", flavour: "frontier", version: 15, move: "move", extrinsic: [4], hashing: "BlakeTwo256" },
  { name: "native_v16", flavour: "native", version: 16, move: "r#move", extrinsic: [5], hashing: "BlakeTwo256" },
  { name: "frontier_v16", flavour: "frontier", version: 16, move: "move", extrinsic: [5], hashing: "Keccak256" },
];

// Storage keys as the independent codec derives them, for our key builder.
function keyCases(bytes) {
  const meta = unifyMetadata(decAnyMetadata(bytes));
  const builder = getDynamicBuilder(getLookupFn(meta));
  const cases = [
    ["Agent", "Agents", [7n]],
    ["Agent", "NextAgentId", []],
    ["Agent", "AgentsByCell", [[4294967295, 5]]],
    ["World", "WorldGrid", [[2147483647, 2147483648]]],
    ["World", "DebrisByCell", [[0, 0]]],
    ["World", "ProbeBlake2_128", [1n]],
    ["World", "ProbeBlake2_256", [1n]],
    ["World", "ProbeTwox128", [1n]],
    ["World", "ProbeTwox256", [1n]],
    ["World", "ProbeIdentity", [258n]],
    ["World", "ProbeDouble", [9, 10n]],
    ["Relations", "PairStanding", [3n, 4n]],
    ["Epoch", "CurrentEpoch", []],
  ];
  const out = cases.map(([pallet, item, args]) => ({
    pallet,
    item,
    args: args.map((a) => (Array.isArray(a) ? a.map(String) : String(a))),
    key: builder.buildStorage(pallet, item).keys.enc(...args),
  }));
  return out;
}

const outDir = process.argv[2];
if (!outDir) {
  console.error("usage: node make_fixtures.mjs <output folder>");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
const lines = [];
for (const f of fixtures) {
  const bytes = build(f.flavour, f.version, f.move, f.extrinsic, f.hashing);
  writeFileSync(join(outDir, `${f.name}.scale`), bytes);
  for (const c of keyCases(bytes)) {
    lines.push([f.name, c.pallet, c.item, c.args.map((a) => (Array.isArray(a) ? a.join(":") : a)).join(","), c.key].join(" "));
  }
}
writeFileSync(join(outDir, "storage_keys.txt"), lines.join("\n") + "\n");
console.log(`wrote ${fixtures.length} metadata fixtures and ${lines.length} storage keys to ${outDir}`);
