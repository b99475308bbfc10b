// The chain state of the node: runtimes, blocks with their storage as of each
// block, and finality. No networking here.
import { Twox128, compact, u32, u64 } from "@polkadot-api/substrate-bindings";
import { buildRuntime, splitItem } from "./runtime.mjs";
import { blake2, concat, fromHex, textBytes, toHex, vecHex } from "./bytes.mjs";

// The well-known key of the runtime code, whose hash clients take as the
// runtime's identity.
export const CODE_KEY = toHex(textBytes(":code"));

const runtimeOpts = (world, upgrade = {}) => ({
  flavour: world.flavour,
  specVersion: upgrade.spec_version ?? world.spec_version ?? 100,
  palletIndexes: { ...(world.pallet_indexes ?? {}), ...(upgrade.pallet_indexes ?? {}) },
  omitPallets: upgrade.omit_pallets ?? world.omit_pallets,
  hashers: world.hashers,
  keyTypes: world.key_types,
  constants: { ...(world.constants ?? {}), ...(upgrade.constants ?? {}) },
  nextAgentIdDefault: world.next_agent_id_default,
  hashing: world.hashing,
  version: world.standard_clients === true ? { specName: world.spec_name ?? "fake-game", implName: "fakenode", transactionVersion: world.transaction_version ?? 1 } : undefined,
});

export class Chain {
  constructor(world) {
    if (world.flavour !== "native" && world.flavour !== "frontier") throw new Error('world.flavour must be "native" or "frontier"');
    this.world = world;
    this.native = world.flavour === "native";
    this.worldSalt = world.hash_salt ?? world.flavour;
    this.salt = this.worldSalt;
    // Constants over the world file's, given by a restart on another chain.
    this.constants = null;
    this.listeners = { newHead: [], finalized: [], runtime: [], fork: [], finality: [] };
    // The finality_lag fault: how many blocks finality keeps behind best.
    this.finalityLag = () => 0;
    // The sealed_headers fault: true, or {from} (a block number), or none.
    this.sealedHeaders = () => undefined;
    this.reset();
  }

  // The chain of the world file as at start: its runtimes, blocks, storage
  // and finalized head. Listeners hear nothing of it; headers depend only on
  // number, salt and runtimes, so hashes come out the same as before.
  reset() {
    const world = this.runtimeWorld();
    const listeners = this.listeners;
    this.listeners = { newHead: [], finalized: [], runtime: [], fork: [], finality: [] };
    // runtimes[i] is in force from block runtimes[i].from on.
    this.runtimes = [{ from: 0, runtime: buildRuntime(runtimeOpts(world)) }];
    for (const up of [...(world.upgrades ?? [])].sort((a, b) => a.at - b.at)) {
      if (!(up.at > 0)) throw new Error("an upgrade needs at >= 1");
      this.runtimes.push({ from: up.at, runtime: buildRuntime(runtimeOpts(world, up)) });
    }
    this.blocks = [];
    this.forks = [];
    this.queued = [];
    this.finalized = -1;

    const genesis = new Map();
    this.applyEntries(genesis, this.runtimeAt(0), world.storage ?? [], "storage");
    this.pushBlock({ storage: [] }, genesis);
    (world.blocks ?? []).forEach((b, i) => this.addBlock(b, `blocks[${i}]`));
    const fin = world.finalized === undefined ? this.best : world.finalized;
    if (fin !== null) this.finalizeTo(fin, undefined, true);
    this.listeners = listeners;
  }

  runtimeWorld() {
    if (!this.constants) return this.world;
    return { ...this.world, constants: { ...(this.world.constants ?? {}), ...this.constants } };
  }

  get best() {
    return this.blocks.length - 1;
  }

  runtimeAt(number) {
    let rt = this.runtimes[0].runtime;
    for (const r of this.runtimes) if (r.from <= number) rt = r.runtime;
    return rt;
  }

  // An upgrade that takes effect at the next block.
  upgradeNext(up) {
    const from = this.best + 1;
    this.runtimes = this.runtimes.filter((r) => r.from < from);
    this.runtimes.push({ from, runtime: buildRuntime(runtimeOpts(this.runtimeWorld(), up)) });
    return from;
  }

  // The hash block n has or will have, as a real node makes it: the runtime's
  // hasher over the SCALE header, which depends only on the number, the salt,
  // the runtimes and its parent.
  blockHash(n) {
    if (this.blocks[n]) return this.blocks[n].hash;
    const parentHash = n === 0 ? toHex(new Uint8Array(32)) : this.blockHash(n - 1);
    return this.headerHash(this.runtimeAt(n), this.header(n, parentHash, this.stateRoot(n), this.upgradeLogs(n)));
  }

  stateRoot(number, fork) {
    // A fork's header, and so its hash, differs from its sibling's.
    if (fork !== undefined) return toHex(blake2("fakenode", this.salt, "fork-state", number, fork));
    return toHex(blake2("fakenode", this.salt, "state", number));
  }

  // A block whose runtime is not its parent's carries the
  // RuntimeEnvironmentUpdated digest item (0x08), by which clients learn of
  // an upgrade without asking each block's version.
  upgradeLogs(number) {
    return number > 0 && this.runtimeAt(number) !== this.runtimeAt(number - 1) ? ["0x08"] : [];
  }

  // Under the sealed_headers fault, the seal digest item (Seal, variant 5:
  // engine id "fake" and 32 bytes) that block `number`'s header carries and
  // its hash leaves out, as a node that hashes its blocks its own way would
  // have it; none otherwise.
  sealOf(number) {
    const f = this.sealedHeaders();
    if (!f || (f !== true && number < (f.from ?? 0))) return null;
    return toHex(concat([Uint8Array.of(5), textBytes("fake"), compact.enc(32), blake2("fakenode", this.salt, "seal", number)]));
  }

  header(number, parentHash, stateRoot, logs) {
    return {
      parentHash,
      number: "0x" + number.toString(16),
      stateRoot,
      extrinsicsRoot: toHex(blake2("fakenode", this.salt, "extrinsics")),
      digest: { logs },
    };
  }

  // Stand-in code bytes, one per runtime (metadata).
  codeOf(rt) {
    rt.code ??= toHex(concat([textBytes("fakenode-runtime:"), blake2(rt.metadataHex)]));
    return rt.code;
  }

  headerHash(rt, h) {
    const bytes = concat([fromHex(h.parentHash), compact.enc(parseInt(h.number, 16)), fromHex(h.stateRoot), fromHex(h.extrinsicsRoot), compact.enc(h.digest.logs.length), ...h.digest.logs.map(fromHex)]);
    return toHex(rt.hash(bytes));
  }

  byHash(hash) {
    return this.blocks.find((b) => b.hash === hash) ?? this.forks.find((b) => b.hash === hash);
  }

  // Entries: {item, key?, value} | {item, key?, raw_value} | {raw_key, raw_value};
  // a null value (or delete: true) removes the entry.
  applyEntries(storage, rt, entries, where) {
    entries.forEach((e, i) => {
      try {
        let key;
        if (e.raw_key !== undefined) key = toHex(fromHex(e.raw_key));
        else if (e.item) key = rt.storageKey(e.item, e.key);
        else throw new Error("an entry needs item or raw_key");
        if (e.delete || (e.raw_value === undefined && e.value === null)) {
          storage.delete(key);
          return;
        }
        let value;
        if (e.raw_value !== undefined) value = toHex(fromHex(e.raw_value));
        else if (e.item) value = rt.storageValue(e.item, e.value);
        else throw new Error("a raw_key entry needs raw_value");
        storage.set(key, value);
      } catch (err) {
        throw new Error(`${where}[${i}]: ${err.message}`);
      }
    });
  }

  // Events: {pallet, variant, fields, phase?, extrinsic?, topics?} encoded by the
  // block's runtime, or {raw: "0x.."} spliced in as one record.
  encodeEvents(rt, events, where) {
    const records = events.map((ev, i) => {
      try {
        return ev.raw !== undefined ? fromHex(ev.raw) : rt.eventRecord(ev);
      } catch (err) {
        throw new Error(`${where}[${i}]: ${err.message}`);
      }
    });
    return vecHex(records);
  }

  // spec: {events?, storage?, notify?, extrinsics?, build?}; eventsHex skips
  // encoding (bulk blocks); build(storage, rt, number) changes the storage in
  // place and answers the events (submitted transactions).
  addBlock(spec = {}, where = "block", eventsHex) {
    const number = this.blocks.length;
    const rt = this.runtimeAt(number);
    const storage = new Map(this.blocks[number - 1].storage);
    const queued = this.queued;
    this.queued = [];
    this.applyEntries(storage, rt, queued, `${where}.queued`);
    this.applyEntries(storage, rt, spec.storage ?? [], `${where}.storage`);
    const events = spec.build ? spec.build(storage, rt, number) : eventsHex ?? this.encodeEvents(rt, spec.events ?? [], `${where}.events`);
    storage.set(rt.storageKey("System.Events"), events);
    return this.pushBlock(spec, storage);
  }

  // A sibling of the next block that never joins the chain, for a client that
  // must see a block retracted. It answers reads like any other block.
  addFork(spec) {
    const number = this.blocks.length;
    const rt = this.runtimeAt(number);
    const storage = new Map(this.blocks[number - 1].storage);
    storage.set(rt.storageKey("System.Events"), spec.build(storage, rt, number));
    const block = this.makeBlock(number, spec, storage, this.forks.length);
    this.forks.push(block);
    for (const f of this.listeners.fork) f(block);
    return block;
  }

  pushBlock(spec, storage) {
    const number = this.blocks.length;
    const block = this.makeBlock(number, spec, storage);
    this.blocks.push(block);
    if (number > 0) {
      for (const f of this.listeners.newHead) f(block);
      if (this.blocks[number - 1].runtime !== block.runtime) for (const f of this.listeners.runtime) f(block);
    }
    return block;
  }

  // fork: the index of a sibling block, none for a block of the chain.
  makeBlock(number, spec, storage, fork) {
    const rt = this.runtimeAt(number);
    const numberBytes = this.native ? u64.enc(BigInt(number)) : u32.enc(number);
    storage.set(rt.storageKey("System.Number"), toHex(numberBytes));
    storage.set(CODE_KEY, this.codeOf(rt));
    const parentHash = number === 0 ? toHex(new Uint8Array(32)) : this.blocks[number - 1].hash;
    if (number > 0) storage.set(rt.storageKey("System.BlockHash", number - 1), parentHash);
    const header = this.header(number, parentHash, this.stateRoot(number, fork), this.upgradeLogs(number));
    const hash = this.headerHash(rt, header);
    const seal = this.sealOf(number);
    if (seal) header.digest.logs = [...header.digest.logs, seal];
    return { number, hash, header, storage, runtime: rt, notify: spec.notify !== false, extrinsics: spec.extrinsics ?? [] };
  }

  // Blocks in skip are finalized without a notification. Unless forced,
  // finality stays finalityLag() blocks behind best; finality listeners
  // hear the new finalized number once it moved.
  finalizeTo(n, skip = new Set(), force = false) {
    if (!Number.isInteger(n) || n < 0 || n > this.best) throw new Error(`cannot finalize ${n}: best is ${this.best}`);
    if (!force) n = Math.min(n, this.best - this.finalityLag());
    const from = this.finalized;
    while (this.finalized < n) {
      this.finalized++;
      const b = this.blocks[this.finalized];
      if (b.notify && !skip.has(b.number)) for (const f of this.listeners.finalized) f(b);
    }
    if (this.finalized > from) for (const f of [...this.listeners.finality]) f(this.finalized);
  }

  // The pallet.item whose prefix a key starts with, for storage faults.
  itemOfKey(key, rt) {
    if (!rt.prefixes) {
      rt.prefixes = [];
      for (const p of rt.lookup.metadata.pallets)
        for (const it of p.storage?.items ?? [])
          rt.prefixes.push([toHex(concat([Twox128(new TextEncoder().encode(p.name)), Twox128(new TextEncoder().encode(it.name))])), `${p.name}.${it.name}`]);
    }
    return rt.prefixes.find(([pre]) => key.startsWith(pre))?.[1];
  }
}

export { splitItem };
