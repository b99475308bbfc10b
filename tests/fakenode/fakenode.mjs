// A loopback test node: WebSocket JSON-RPC (any path), HTTP JSON-RPC at "/",
// and a control API under /control/, all on one port of 127.0.0.1.
//
//   node fakenode.mjs --world <world.json> [--port 0] [--verbose] [--ignore-stdin]
import { createServer, STATUS_CODES } from "node:http";
import { readFileSync, realpathSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { WebSocketServer } from "ws";
import { fileURLToPath } from "node:url";
import { str, u8, u16, u32, u64, Struct, Vector, Tuple, Bytes, Blake2256, getSs58AddressInfo } from "@polkadot-api/substrate-bindings";
import { Chain } from "./chain.mjs";
import { Pool, PoolError, OUTCOMES } from "./pool.mjs";
import { Rejection } from "./extrinsic.mjs";
import { compactLen, concat, fromHex, toHex } from "./bytes.mjs";

function parseArgs(argv) {
  const out = { port: 0, verbose: false, ignoreStdin: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--world") out.world = argv[++i];
    else if (a === "--port") out.port = Number(argv[++i]);
    else if (a === "--verbose") out.verbose = true;
    else if (a === "--ignore-stdin") out.ignoreStdin = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.world) throw new Error("usage: fakenode.mjs --world <world.json> [--port N] [--verbose] [--ignore-stdin]");
  if (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535) throw new Error("--port needs 0..65535");
  return out;
}

const log = (...a) => process.stderr.write(`fakenode: ${a.join(" ")}\n`);

class RpcError extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}
const invalidParams = (msg) => new RpcError(-32602, `Invalid params: ${msg}`);

const SUBMIT_METHODS = ["author_submitAndWatchExtrinsic", "author_submitExtrinsic"];
const API_IDS = {
  Core: ["0xdf6acb689907609b", 5],
  Metadata: ["0x37e397fc7c91f5e4", 2],
  BlockBuilder: ["0x40fe3ad401f8959a", 6],
  TaggedTransactionQueue: ["0xd2bc9897eed08f15", 3],
  AccountNonceApi: ["0xbc9d89904f5b923f", 1],
};
const NONCE_CODECS = { 2: u16, 4: u32, 8: u64 };
const FAULTS = [
  "storage", "storage_error", "methods", "unlisted_methods", "refuse_finalized_subscriptions", "latency_ms", "eth_http",
  "drop_finalized_heads", "wrong_block_queries", "partial_queries", "metadata", "close_connections", "unmatched_answers",
  "submit_outcome", "submit_error", "dispatch_error", "foreign_failure", "undecodable_event", "submit_step_ms", "nonce_reply",
  "finality_lag", "close_after_answers", "best_header_ms", "flap", "lose_submit_answer",
  "swallow_requests", "hang_upgrade", "hold_request", "decline_upgrade", "sealed_headers",
];
const METADATA_MODES = ["truncated", "version"];
// How an answer is spoilt so that no client can match it to its request.
const UNMATCHED = {
  garbled: (text) => text.slice(0, Math.floor(text.length / 2)),
  wrong_id: (text, out) => JSON.stringify({ ...out, id: 2 ** 40 + (Number.isInteger(out.id) ? out.id : 0) }),
  no_id: (text, out) => JSON.stringify(Object.fromEntries(Object.entries(out).filter(([k]) => k !== "id"))),
};
// The first bytes of a text frame announcing 200 payload bytes, of which only
// a few follow: a node that died while writing.
const HALF_FRAME = Buffer.concat([Buffer.from([0x81, 0x7e, 0x00, 0xc8]), Buffer.from('{"jsonrpc":"2.0",')]);
const wallMs = () => performance.timeOrigin + performance.now();
const versionCodec = Struct({
  specName: str,
  implName: str,
  authoringVersion: u32,
  specVersion: u32,
  implVersion: u32,
  apis: Vector(Tuple(Bytes(8), u32)),
  transactionVersion: u32,
  stateVersion: u8,
});

export class Node {
  constructor(world, { verbose = false } = {}) {
    this.world = world;
    this.verbose = verbose;
    this.chain = new Chain(world);
    if (!NONCE_CODECS[world.nonce_width ?? 4]) throw new Error("nonce_width must be 2, 4 or 8");
    this.pool = new Pool(this);
    this.started = performance.now();
    this.requests = [];
    this.seq = 0;
    this.connSeq = 0;
    this.subSeq = 0;
    this.conns = new Set();
    this.faults = {};
    this.autoTimer = null;
    this.pendingTimer = null;
    // WebSocket upgrades are refused until then (performance.now() ms).
    this.downUntil = 0;
    // flap: when its cycle began (performance.now() ms), and the timer of its next down phase.
    this.flapSince = 0;
    this.flapTimer = null;
    // hang_upgrade: WebSocket upgrades taken in and never answered.
    this.hungUpgrades = 0;
    this.declinedUpgrades = 0;
    this.pendingOnSubscribe = world.finalize_pending_on_subscribe;
    this.rpc = this.methods();
    this.subscribe = this.subscriptionMethods();
    this.unsubscribe = this.unsubscribeMethods();
    // Finality behind best: every route but /control/finalize stops there.
    this.chain.finalityLag = () => this.faults.finality_lag ?? 0;
    this.chain.sealedHeaders = () => this.faults.sealed_headers;
    this.chain.listeners.finalized.push((b) => {
      if (!this.faults.drop_finalized_heads) this.broadcast("finalized", "chain_finalizedHead", b.header);
    });
    this.chain.listeners.newHead.push((b) => {
      this.broadcast("newHeads", "chain_newHead", b.header);
      this.broadcast("allHeads", "chain_allHead", b.header);
      this.storageChanged(b);
    });
    this.chain.listeners.fork.push((b) => this.broadcast("allHeads", "chain_allHead", b.header));
    this.chain.listeners.runtime.push((b) => this.broadcast("runtime", "state_runtimeVersion", this.runtimeVersion(b.runtime)));
  }

  // --- JSON-RPC --------------------------------------------------------------

  runtimeVersion(rt) {
    return {
      specName: this.world.spec_name ?? "fake-game",
      implName: "fakenode",
      authoringVersion: 1,
      specVersion: rt.specVersion,
      implVersion: 1,
      apis: Object.values(API_IDS),
      transactionVersion: this.world.transaction_version ?? 1,
      stateVersion: 1,
    };
  }

  blockAt(at) {
    if (at === undefined || at === null) return this.chain.blocks[this.chain.best];
    if (typeof at !== "string") throw invalidParams("block hash must be a hex string");
    const b = this.chain.byHash(at.toLowerCase());
    if (!b) throw new RpcError(4003, `Client error: UnknownBlock: Header was not found in the database: ${at}`);
    return b;
  }

  // Entries name an item ("Pallet.Item", "*" for any) or an item at one
  // block ({item, block}).
  storageFault(keys, rt, number) {
    const f = this.faults.storage;
    if (!f || f.length === 0) return;
    const hits = (item) => f.some((e) => typeof e === "string"
      ? e === "*" || e === item
      : (e.item === "*" || e.item === item) && (e.block === undefined || e.block === number));
    for (const key of keys) {
      const item = this.chain.itemOfKey(key, rt);
      if (hits(item)) {
        const e = this.faults.storage_error ?? {};
        throw new RpcError(e.code ?? 4003, e.message ?? `Client error: fakenode storage fault on ${item ?? key}`);
      }
    }
  }

  // A method fault with a `block` acts only on requests naming that block
  // (by hash or number) first.
  methodFaultHits(fault, params) {
    if (fault.block === undefined) return true;
    const p = params[0];
    if (typeof p === "number") return p === fault.block;
    return typeof p === "string" && p.toLowerCase() === this.chain.blocks[fault.block]?.hash;
  }

  // The metadata bytes served for a block's runtime: honest, or spoilt by the
  // metadata fault when it names this runtime's spec version (or none).
  metadataOf(rt) {
    const f = this.faults.metadata;
    const honest = rt.metadataBytes;
    if (!f || (f.spec_version !== undefined && f.spec_version !== rt.specVersion)) return honest;
    if (f.mode === "truncated") return honest.slice(0, Math.floor(honest.length / 2));
    const out = honest.slice();
    out[4] = 13; // after the "meta" magic
    return out;
  }

  // An account param of system_accountNextIndex -> the signer hex the pool uses.
  accountParam(a) {
    if (typeof a !== "string") throw invalidParams("account must be a string");
    if (!this.chain.native) {
      if (!/^0x[0-9a-fA-F]{40}$/.test(a)) throw invalidParams("account must be 0x and 40 hex digits");
      return a.toLowerCase();
    }
    if (/^0x[0-9a-fA-F]{64}$/.test(a)) return a.toLowerCase();
    if (a.startsWith("0x")) throw invalidParams("account must be an SS58 address or 0x and 64 hex digits");
    const info = getSs58AddressInfo(a);
    // ss58Format holds the prefix bytes as read; a first byte of 128 and up is
    // reserved, and only 32-byte accounts are ours.
    const first = info.isValid && (info.ss58Format > 0xff ? info.ss58Format >> 8 : info.ss58Format);
    if (!info.isValid || first >= 128 || info.publicKey.length !== 32) throw invalidParams("account is not a valid SS58 address (prefix, length or checksum)");
    return toHex(info.publicKey);
  }

  readKey(key) {
    if (typeof key !== "string" || !/^0x([0-9a-fA-F]{2})*$/.test(key)) throw invalidParams("storage key must be hex bytes");
    return key.toLowerCase();
  }

  methods() {
    const c = this.chain;
    const header = (b) => b && b.header;
    const m = {
      rpc_methods: () => ({ methods: Object.keys(m).sort() }),
      system_chain: () => this.world.chain ?? "Fake Game Chain",
      system_name: () => "fakenode",
      system_version: () => "0.1.0",
      system_chainType: () => "Development",
      system_health: () => ({ peers: 0, isSyncing: false, shouldHavePeers: false }),
      system_properties: () =>
        this.world.properties ?? (c.native ? { ss58Format: 42, tokenDecimals: 18, tokenSymbol: "UNIT" } : { tokenDecimals: 18, tokenSymbol: "UNIT" }),
      chain_getBlockHash: (p) => {
        const one = (n) => {
          if (n === undefined || n === null) return c.blocks[c.best].hash;
          if (typeof n === "string" && /^0x[0-9a-fA-F]+$/.test(n)) n = parseInt(n, 16);
          if (!Number.isInteger(n) || n < 0) throw invalidParams("block number must be a non-negative integer");
          return c.blocks[n]?.hash ?? null;
        };
        return Array.isArray(p[0]) ? p[0].map(one) : one(p[0]);
      },
      chain_getHeader: (p) => (p[0] == null ? header(c.blocks[c.best]) : header(c.byHash(String(p[0]).toLowerCase())) ?? null),
      chain_getBlock: (p) => {
        const b = p[0] == null ? c.blocks[c.best] : c.byHash(String(p[0]).toLowerCase());
        return b ? { block: { header: b.header, extrinsics: b.extrinsics }, justifications: null } : null;
      },
      chain_getFinalizedHead: () => c.blocks[Math.max(c.finalized, 0)].hash,
      state_getRuntimeVersion: (p) => this.runtimeVersion(this.blockAt(p[0]).runtime),
      state_getMetadata: (p) => toHex(this.metadataOf(this.blockAt(p[0]).runtime)),
      state_getStorage: (p) => {
        const key = this.readKey(p[0]);
        const b = this.blockAt(p[1]);
        this.storageFault([key], b.runtime, b.number);
        return b.storage.get(key) ?? null;
      },
      state_getStorageHash: (p) => {
        const b = this.blockAt(p[1]);
        const v = b.storage.get(this.readKey(p[0]));
        return v === undefined ? null : toHex(blake2Of(v));
      },
      state_queryStorageAt: (p) => {
        if (!Array.isArray(p[0])) throw invalidParams("keys must be an array");
        const keys = p[0].map((k) => this.readKey(k));
        const b = this.blockAt(p[1]);
        this.storageFault(keys, b.runtime, b.number);
        // Another block's hash, and no changes: the parent, or for genesis block 1
        // (whose hash is known before the block is made).
        if (this.takeFault("wrong_block_queries")) return [{ block: b.number === 0 ? c.blockHash(1) : b.header.parentHash, changes: [] }];
        const changes = keys.map((k) => [k, b.storage.get(k) ?? null]);
        if (this.takeFault("partial_queries")) changes.pop();
        return [{ block: b.hash, changes }];
      },
      state_getKeysPaged: (p) => {
        const prefix = p[0] == null ? "0x" : this.readKey(p[0]);
        const count = p[1];
        if (!Number.isInteger(count) || count < 0) throw invalidParams("count must be a non-negative integer");
        const start = p[2] == null ? null : this.readKey(p[2]);
        const b = this.blockAt(p[3]);
        return [...b.storage.keys()].filter((k) => k.startsWith(prefix) && (start === null || k > start)).sort().slice(0, count);
      },
      state_call: (p) => {
        if (typeof p[0] !== "string") throw invalidParams("method name must be a string");
        const data = p[1] == null ? new Uint8Array() : fromHexParam(p[1]);
        const rt = this.blockAt(p[2]).runtime;
        switch (p[0]) {
          case "Metadata_metadata_versions":
            return "0x040e000000";
          case "Metadata_metadata": {
            const meta = this.metadataOf(rt);
            return toHex(concat([compactLen(meta.length), meta]));
          }
          case "Metadata_metadata_at_version": {
            if (data.length < 4) throw new RpcError(4003, "Client error: Execution failed: cannot decode the version argument");
            const v = Buffer.from(data).readUInt32LE(0);
            const meta = this.metadataOf(rt);
            return v === 14 ? toHex(concat([Uint8Array.of(1), compactLen(meta.length), meta])) : "0x00";
          }
          case "AccountNonceApi_account_nonce": {
            if (data.length !== (c.native ? 32 : 20)) throw new RpcError(4003, "Client error: Execution failed: cannot decode the account argument");
            const raw = this.takeFault("nonce_reply");
            if (raw) return typeof raw === "string" ? raw : raw.reply;
            const b = this.blockAt(p[2]);
            const nonce = this.pool.nextNonce(toHex(data), b);
            const width = this.world.nonce_width ?? 4;
            return toHex(NONCE_CODECS[width].enc(width === 8 ? BigInt(nonce) : nonce));
          }
          case "TaggedTransactionQueue_validate_transaction": {
            // source (u8) ‖ the extrinsic, its length prefix included ‖ the block hash
            if (data.length < 1 + 1 + 32) throw new RpcError(4003, "Client error: Execution failed: cannot decode the validate_transaction arguments");
            const at = this.blockAt(toHex(data.slice(data.length - 32)));
            try {
              return this.pool.validate(data.slice(1, data.length - 32), at);
            } catch (e) {
              if (e instanceof Rejection) throw new RpcError(4003, `Client error: Execution failed: ${e.message}`);
              throw e;
            }
          }
          case "Core_version": {
            const v = this.runtimeVersion(rt);
            return toHex(versionCodec.enc({ ...v, apis: v.apis.map(([id, ver]) => [fromHex(id), ver]) }));
          }
        }
        throw new RpcError(4003, `Client error: Execution failed: Other: Exported method ${p[0]} is not found`);
      },
      system_accountNextIndex: (p) => this.pool.nextIndex(this.accountParam(p[0])),
      account_nextIndex: (p) => this.pool.nextIndex(this.accountParam(p[0])),
      eth_getBalance: (p) => {
        if (typeof p[0] !== "string" || !/^0x[0-9a-fA-F]{40}$/.test(p[0])) throw invalidParams("address must be 20 hex bytes");
        const bal = (this.world.eth_balances ?? {})[Object.keys(this.world.eth_balances ?? {}).find((a) => a.toLowerCase() === p[0].toLowerCase())];
        return "0x" + BigInt(bal ?? 0).toString(16);
      },
      eth_chainId: () => this.world.eth_chain_id ?? "0x539",
      eth_blockNumber: () => "0x" + c.best.toString(16),
    };
    return m;
  }

  subscriptionMethods() {
    return {
      chain_subscribeFinalizedHeads: ["finalized", "chain_finalizedHead"],
      chain_subscribeFinalisedHeads: ["finalized", "chain_finalizedHead"],
      chain_subscribeNewHeads: ["newHeads", "chain_newHead"],
      chain_subscribeNewHead: ["newHeads", "chain_newHead"],
      state_subscribeRuntimeVersion: ["runtime", "state_runtimeVersion"],
      chain_subscribeAllHeads: ["allHeads", "chain_allHead"],
      state_subscribeStorage: ["storage", "state_storage"],
    };
  }

  unsubscribeMethods() {
    return {
      chain_unsubscribeFinalizedHeads: "finalized",
      chain_unsubscribeFinalisedHeads: "finalized",
      chain_unsubscribeNewHeads: "newHeads",
      chain_unsubscribeNewHead: "newHeads",
      state_unsubscribeRuntimeVersion: "runtime",
      chain_unsubscribeAllHeads: "allHeads",
      state_unsubscribeStorage: "storage",
      author_unwatchExtrinsic: "extrinsic",
    };
  }

  allMethodNames() {
    const unlisted = this.faults.unlisted_methods ?? [];
    return [...Object.keys(this.rpc), ...Object.keys(this.subscribe), ...Object.keys(this.unsubscribe), ...SUBMIT_METHODS]
      .filter((m) => !unlisted.includes(m))
      .sort();
  }

  // Answers one request object; null for a notification (no id).
  async handle(req, conn) {
    if (req === null || typeof req !== "object" || Array.isArray(req) || req.jsonrpc !== "2.0" || typeof req.method !== "string")
      return { jsonrpc: "2.0", id: req?.id ?? null, error: { code: -32600, message: "Invalid request" } };
    const params = req.params === undefined ? [] : req.params;
    this.requests.push({ seq: ++this.seq, conn: conn.id, transport: conn.transport, method: req.method, params, id: req.id ?? null, time_ms: +(performance.now() - this.started).toFixed(3), wall_ms: wallMs() });
    if (this.verbose) log(`conn ${conn.id} ${req.method} ${JSON.stringify(params)}`);
    const latency = this.faults.latency_ms;
    const wait = typeof latency === "object" && latency !== null ? latency[Object.hasOwn(latency, req.method) ? req.method : "*"] : latency;
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const hold = this.takeFault("hold_request", false, (f) => (f.method ?? "*") === "*" || f.method === req.method);
    if (hold) await new Promise((r) => setTimeout(r, hold.ms));
    const bestHeader = this.faults.best_header_ms;
    if (bestHeader !== undefined && req.method === "chain_getHeader" && (params?.[0] ?? null) === null) {
      // "never": the request stays pending for good, as on a node that lost it.
      await new Promise((r) => bestHeader !== "never" && setTimeout(r, bestHeader));
    }
    const answer = (result) => ({ jsonrpc: "2.0", id: req.id, result });
    const error = (e) => ({ jsonrpc: "2.0", id: req.id, error: { code: e.code, message: e.message, ...(e.data !== undefined ? { data: e.data } : {}) } });
    let after = null;
    let out;
    try {
      if (!Array.isArray(params)) throw invalidParams("params must be an array");
      const fault = this.faults.methods && Object.hasOwn(this.faults.methods, req.method) ? this.faults.methods[req.method] : undefined;
      if (fault && this.methodFaultHits(fault, params)) {
        if (fault.times !== undefined && --fault.times <= 0) delete this.faults.methods[req.method];
        throw new RpcError(fault.code ?? -32000, fault.message ?? `fakenode: injected fault on ${req.method}`);
      }
      if (this.faults.unlisted_methods?.includes(req.method)) throw new RpcError(-32601, "Method not found");
      const own = (o) => (Object.hasOwn(o, req.method) ? o[req.method] : undefined);
      const sub = own(this.subscribe);
      const unsub = own(this.unsubscribe);
      if (req.method === "rpc_methods") out = answer({ methods: this.allMethodNames() });
      else if (sub) {
        if (!conn.subs) throw new RpcError(-32601, "Method not found: subscriptions need a WebSocket");
        const [kind, method] = sub;
        if (kind === "finalized" && this.faults.refuse_finalized_subscriptions > 0) {
          this.faults.refuse_finalized_subscriptions--;
          throw new RpcError(-32000, "fakenode: finalized-head subscription refused");
        }
        let keys;
        if (kind === "storage") {
          if (params[0] != null && !Array.isArray(params[0])) throw invalidParams("keys must be an array");
          keys = params[0] == null ? null : params[0].map((k) => this.readKey(k));
        }
        const id = `fakenode${String(++this.subSeq).padStart(8, "0")}`;
        conn.subs.set(id, kind);
        if (kind === "storage") conn.storageKeys.set(id, keys);
        out = answer(id);
        after = () => this.initialNotification(conn, id, kind, method);
      } else if (SUBMIT_METHODS.includes(req.method)) {
        const watch = req.method === "author_submitAndWatchExtrinsic";
        if (watch && !conn.subs) throw new RpcError(-32601, "Method not found: subscriptions need a WebSocket");
        const tx = this.submitTx(params[0]);
        if (watch) {
          const id = `fakenode${String(++this.subSeq).padStart(8, "0")}`;
          conn.subs.set(id, "extrinsic");
          out = answer(id);
          after = () => tx.start({ conn, id });
        } else {
          out = answer(tx.hash);
          after = () => tx.start(null);
        }
      } else if (unsub) {
        if (!conn.subs) throw new RpcError(-32601, "Method not found: subscriptions need a WebSocket");
        if (typeof params[0] !== "string") throw invalidParams("subscription id must be a string");
        const had = conn.subs.get(params[0]) === unsub;
        if (had) conn.subs.delete(params[0]);
        if (had) conn.storageKeys.delete(params[0]);
        out = answer(had);
      } else {
        const fn = own(this.rpc);
        if (!fn) throw new RpcError(-32601, "Method not found");
        out = answer(fn(params));
      }
    } catch (e) {
      if (!(e instanceof RpcError)) {
        log(`${req.method}: ${e.stack}`);
        e = new RpcError(-32603, `Internal error: ${e.message}`);
      }
      out = error(e);
    }
    if (req.id === undefined) return { out: null, after };
    return { out, after };
  }

  submitTx(hex) {
    if (typeof hex !== "string" || !/^0x([0-9a-fA-F]{2})*$/.test(hex)) throw invalidParams("extrinsic must be hex bytes");
    try {
      return this.pool.submit(hex);
    } catch (e) {
      if (e instanceof PoolError) throw new RpcError(e.code, e.message, e.data);
      throw e;
    }
  }

  // The fault in force, used up once unless peek; match narrows it.
  takeFault(name, peek = false, match = () => true) {
    const f = this.faults[name];
    if (f === undefined || f === null || f === false || !match(f)) return undefined;
    if (!peek && typeof f === "object" && f.times !== undefined && --f.times <= 0) delete this.faults[name];
    return f;
  }

  log(...a) {
    log(...a);
  }

  initialNotification(conn, id, kind, method) {
    const c = this.chain;
    if (kind === "finalized") {
      if (c.finalized >= 0) this.notify(conn, id, method, c.blocks[c.finalized].header);
      if (this.pendingOnSubscribe !== undefined && this.pendingOnSubscribe !== null) {
        const step = this.pendingOnSubscribe;
        this.pendingOnSubscribe = null;
        const tick = () => {
          this.pendingTimer = null;
          if (c.finalized >= c.best) return;
          c.finalizeTo(c.finalized + 1);
          this.pendingTimer = setTimeout(tick, step);
        };
        this.pendingTimer = setTimeout(tick, step);
      }
    } else if (kind === "newHeads" || kind === "allHeads") this.notify(conn, id, method, c.blocks[c.best].header);
    else if (kind === "storage") {
      // The current values of the keys asked for; for all keys, nothing until a change.
      const keys = conn.storageKeys.get(id);
      const b = c.blocks[c.best];
      if (keys) this.notify(conn, id, method, { block: b.hash, changes: keys.map((k) => [k, b.storage.get(k) ?? null]) });
    }
    else if (kind === "runtime") this.notify(conn, id, method, this.runtimeVersion(c.blocks[c.best].runtime));
  }

  notify(conn, id, method, result) {
    conn.send({ jsonrpc: "2.0", method, params: { subscription: id, result } });
  }

  // A new best block: each storage subscription hears the changes of its
  // keys against the parent block, when there are any.
  storageChanged(b) {
    const parent = this.chain.blocks[b.number - 1].storage;
    let all;
    for (const conn of this.conns) {
      for (const [id, k] of conn.subs) {
        if (k !== "storage") continue;
        let keys = conn.storageKeys.get(id);
        if (!keys) {
          all ??= [...new Set([...parent.keys(), ...b.storage.keys()])].sort();
          keys = all;
        }
        const changes = keys.filter((key) => parent.get(key) !== b.storage.get(key)).map((key) => [key, b.storage.get(key) ?? null]);
        if (changes.length) this.notify(conn, id, "state_storage", { block: b.hash, changes });
      }
    }
  }

  broadcast(kind, method, result) {
    for (const conn of this.conns) for (const [id, k] of conn.subs) if (k === kind) this.notify(conn, id, method, result);
  }

  // Request text -> answer text (or null when nothing is to be sent).
  async handleText(text, conn) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return [JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }), []];
    }
    if (Array.isArray(msg)) {
      if (msg.length === 0) return [JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid request" } }), []];
      const rs = await Promise.all(msg.map((m) => this.handle(m, conn)));
      const outs = rs.map((r) => r.out).filter(Boolean);
      return [outs.length ? JSON.stringify(outs) : null, rs.map((r) => r.after).filter(Boolean)];
    }
    const r = await this.handle(msg, conn);
    const spoil = r.out && conn.transport === "ws" && UNMATCHED[this.faults.unmatched_answers?.[msg?.method]];
    const out = r.out ? JSON.stringify(r.out) : null;
    return [spoil ? spoil(out, r.out) : out, r.after ? [r.after] : []];
  }

  // --- control API -------------------------------------------------------------

  state() {
    const c = this.chain;
    const subs = { finalized: 0, newHeads: 0, allHeads: 0, runtime: 0, storage: 0, extrinsic: 0 };
    for (const conn of this.conns) for (const k of conn.subs.values()) subs[k]++;
    return {
      flavour: this.world.flavour,
      best: c.best,
      best_hash: c.blocks[c.best].hash,
      finalized: c.finalized < 0 ? null : c.finalized,
      finalized_hash: c.finalized < 0 ? null : c.blocks[c.finalized].hash,
      genesis_hash: c.blocks[0].hash,
      spec_version: c.blocks[c.best].runtime.specVersion,
      connections: this.conns.size,
      connections_opened: this.connSeq,
      silent_connections: [...this.conns].filter((conn) => conn.silent).length,
      hung_upgrades: this.hungUpgrades,
      declined_upgrades: this.declinedUpgrades,
      subscriptions: subs,
      auto_interval_ms: this.autoTimer ? this.autoTimer.interval : null,
      queued_storage: c.queued.length,
      faults: this.faults,
    };
  }

  blockSummary(b) {
    return { number: b.number, hash: b.hash };
  }

  control(method, path, body) {
    const c = this.chain;
    const route = `${method} ${path}`;
    switch (route) {
      case "GET /control/state":
        return this.state();
      case "GET /control/requests":
        return { requests: this.requests };
      case "POST /control/requests": {
        const n = this.requests.length;
        this.requests = [];
        return { cleared: n };
      }
      case "GET /control/extrinsics":
        return { extrinsics: this.pool.entries };
      case "POST /control/extrinsics": {
        const n = this.pool.entries.length;
        this.pool.entries = [];
        return { cleared: n };
      }
      case "POST /control/blocks": {
        const specs = body.blocks ?? [{}];
        if (!Array.isArray(specs)) throw new Error("blocks must be an array");
        const added = specs.map((s, i) => c.addBlock(s, `blocks[${i}]`));
        if (body.finalize !== false) c.finalizeTo(c.best);
        return { blocks: added.map((b) => this.blockSummary(b)), ...this.heads() };
      }
      case "POST /control/finalize": {
        const to = body.to ?? c.best;
        c.finalizeTo(to, new Set(body.skip_notify ?? []), true);
        return this.heads();
      }
      case "POST /control/bulk": {
        const n = body.blocks ?? 1;
        const m = body.messages_per_block ?? 1;
        const directed = body.kind === "directed";
        const fields = {
          sender: body.sender ?? 1,
          ...(directed ? { recipient: body.recipient ?? 2 } : {}),
          position: body.position ?? [0, 0],
          content: body.content ?? "bench",
        };
        const ev = { pallet: "Message", variant: directed ? "DirectedMessage" : "BroadcastMessage", fields };
        let cached = null;
        const first = c.best + 1;
        for (let i = 0; i < n; i++) {
          const rt = c.runtimeAt(c.best + 1);
          if (!cached || cached.rt !== rt) {
            const rec = rt.eventRecord(ev);
            cached = { rt, hex: toHex(concat([compactLen(m), ...Array(m).fill(rec)])) };
          }
          c.addBlock({}, `bulk[${i}]`, cached.hex);
          if (body.finalize !== false) c.finalizeTo(c.best);
        }
        return { first, last: c.best, ...this.heads() };
      }
      case "POST /control/auto": {
        if (this.autoTimer) clearInterval(this.autoTimer.handle);
        this.autoTimer = null;
        const t = body.interval_ms ?? 0;
        if (t > 0) {
          const spec = { events: body.events ?? [] };
          const handle = setInterval(() => {
            try {
              c.addBlock(spec, "auto");
              c.finalizeTo(c.best);
            } catch (e) {
              log(`auto block: ${e.message}`);
            }
          }, t);
          this.autoTimer = { handle, interval: t };
        }
        return { auto_interval_ms: this.autoTimer ? t : null, ...this.heads() };
      }
      case "POST /control/storage": {
        const entries = body.entries ?? [];
        if (!Array.isArray(entries)) throw new Error("entries must be an array");
        if (body.queue) {
          // Checked now against the runtime of the next block, applied with it.
          c.applyEntries(new Map(), c.runtimeAt(c.best + 1), entries, "entries");
          c.queued.push(...entries);
          return { queued: c.queued.length };
        }
        const b = c.addBlock({ storage: entries, events: body.events ?? [], notify: body.notify }, "storage");
        if (body.finalize !== false) c.finalizeTo(c.best);
        return { block: this.blockSummary(b), ...this.heads() };
      }
      case "POST /control/upgrade": {
        const from = c.upgradeNext(body);
        let block = null;
        if (body.add_block !== false) {
          block = this.blockSummary(c.addBlock({ events: body.events ?? [] }, "upgrade"));
          if (body.finalize !== false) c.finalizeTo(c.best);
        }
        return { from, block, ...this.heads() };
      }
      case "POST /control/faults": {
        for (const [k, v] of Object.entries(body)) {
          if (!FAULTS.includes(k)) throw new Error(`unknown fault ${k}`);
          if (v !== null) this.checkFault(k, v);
        }
        for (const [k, v] of Object.entries(body)) {
          if (v === null) delete this.faults[k];
          else if (k === "storage") this.faults.storage = Array.isArray(v) ? v : [v];
          else if (k === "methods") {
            this.faults.methods = { ...(this.faults.methods ?? {}) };
            for (const [name, f] of Object.entries(v)) {
              if (f === null) delete this.faults.methods[name];
              else this.faults.methods[name] = { ...f };
            }
          } else if (k === "refuse_finalized_subscriptions") this.faults[k] = v === true ? 1 : Number(v);
          else this.faults[k] = v && typeof v === "object" && !Array.isArray(v) ? { ...v } : v;
        }
        if (Object.hasOwn(body, "flap")) this.startFlap();
        return { faults: this.faults };
      }
      case "POST /control/faults/clear":
        this.faults = {};
        this.startFlap();
        return { faults: this.faults };
      case "POST /control/disconnect": {
        const n = this.conns.size;
        for (const conn of [...this.conns]) {
          // A silent connection sends no close frame either.
          if (body.mode === "terminate" || conn.silent) conn.ws.terminate();
          else conn.ws.close(body.code ?? 1001, body.reason ?? "fakenode disconnect");
        }
        return { closed: n };
      }
      case "POST /control/silence": {
        const mode = body.mode ?? "pause";
        if (mode !== "pause" && mode !== "half_frame") throw new Error('mode must be "pause" or "half_frame"');
        let n = 0;
        for (const conn of this.conns) {
          if (conn.silent) continue;
          this.silence(conn, mode === "half_frame");
          n++;
        }
        return { silenced: n };
      }
      case "POST /control/restart": {
        const chain = body.chain ?? "keep";
        if (!["keep", "genesis", "other", "back"].includes(chain)) throw new Error('chain must be "keep", "genesis", "other" or "back"');
        if (chain === "back" && !this.leftChain) throw new Error('chain "back" needs a chain left by "other" before');
        const down = body.down_ms ?? 0;
        if (!(typeof down === "number" && down >= 0)) throw new Error("down_ms must be a number of milliseconds");
        const extra = body.blocks ?? 0;
        if (!(Number.isInteger(extra) && extra >= 0) || (extra > 0 && chain !== "other")) throw new Error('blocks needs chain "other" and a count');
        const salt = body.hash_salt ?? `${c.worldSalt}:other`;
        if (chain === "other" && (typeof salt !== "string" || salt === c.salt)) throw new Error("hash_salt must be a text other than the current one");
        const constants = body.constants ?? null;
        if (constants !== null && (chain !== "other" || typeof constants !== "object" || Array.isArray(constants))) throw new Error('constants needs chain "other" and an object');
        const closed = this.conns.size;
        for (const conn of [...this.conns]) conn.ws.terminate();
        const dropped = this.pool.restart();
        if (this.autoTimer) clearInterval(this.autoTimer.handle);
        this.autoTimer = null;
        clearTimeout(this.pendingTimer);
        this.pendingTimer = null;
        c.queued = [];
        // The chain left by "other" is kept as it was, and "back" turns to it again (leaving this one in its place).
        const leaving = chain === "other" || chain === "back" ? this.chainState() : null;
        if (chain === "back") {
          this.restoreChain(this.leftChain);
          this.leftChain = leaving;
        } else if (chain !== "keep") {
          if (leaving) this.leftChain = leaving;
          // Another chain is the world file's under another salt: every hash differs, genesis included.
          c.salt = chain === "other" ? salt : c.worldSalt;
          c.constants = constants;
          c.reset();
          if (extra > 0) {
            for (let i = 0; i < extra; i++) c.addBlock({}, `blocks[${i}]`);
            c.finalizeTo(c.best);
          }
          this.pendingOnSubscribe = this.world.finalize_pending_on_subscribe;
        }
        this.downUntil = performance.now() + down;
        return { closed, dropped, ...this.heads() };
      }
    }
    const e = new Error(`no control route ${route}`);
    e.status = 404;
    throw e;
  }

  // The chain as a restart to another one leaves it, for a restart "back".
  chainState() {
    const c = this.chain;
    return { salt: c.salt, constants: c.constants, runtimes: c.runtimes, blocks: c.blocks, forks: c.forks, finalized: c.finalized };
  }

  restoreChain(s) {
    Object.assign(this.chain, s, { queued: [] });
  }

  // A bad fault answers 400 before any of the body is merged.
  checkFault(k, v) {
    const obj = v && typeof v === "object" && !Array.isArray(v);
    const times = () => {
      if (obj && v.times !== undefined && !(Number.isInteger(v.times) && v.times > 0)) throw new Error(`${k}.times must be a positive integer`);
    };
    switch (k) {
      case "unlisted_methods":
        if (!Array.isArray(v) || !v.every((m) => typeof m === "string")) throw new Error("unlisted_methods needs a list of method names");
        return;
      case "submit_outcome":
        if (!obj || !OUTCOMES.includes(v.outcome)) throw new Error(`submit_outcome needs {outcome}, one of ${OUTCOMES.join(", ")}`);
        return times();
      case "submit_error":
        if (!obj || !Number.isInteger(v.code) || typeof v.message !== "string") throw new Error("submit_error needs {code, message}");
        return times();
      case "dispatch_error":
        if (!obj || v.error === undefined) throw new Error("dispatch_error needs {error}");
        if (v.call !== undefined && typeof v.call !== "string") throw new Error('dispatch_error.call is "Pallet.call" or "*"');
        this.chain.blocks[this.chain.best].runtime.dispatchError(v.error);
        return times();
      case "foreign_failure":
        if (v !== true && v !== false && !obj) throw new Error("foreign_failure is true or {times}");
        return times();
      case "undecodable_event":
        if (v !== true && v !== false && !obj) throw new Error("undecodable_event is true or {times}");
        return times();
      case "submit_step_ms":
        if (!(typeof v === "number" && v >= 0)) throw new Error("submit_step_ms must be a number of milliseconds");
        return;
      case "nonce_reply":
        fromHex(obj ? v.reply : v);
        return times();
      case "latency_ms":
        if (typeof v === "number" && v >= 0) return;
        if (!obj || !Object.values(v).every((ms) => typeof ms === "number" && ms >= 0))
          throw new Error('latency_ms is a number of milliseconds or {"<method>": ms, "*": ms}');
        return;
      case "close_after_answers":
        if (!(Number.isInteger(v) && v > 0)) throw new Error("close_after_answers is a positive count");
        return;
      case "lose_submit_answer":
        if (v !== true && v !== false && !obj) throw new Error("lose_submit_answer is true or {close_after_ms?, times?}");
        if (obj && v.close_after_ms !== undefined && !(typeof v.close_after_ms === "number" && v.close_after_ms >= 0))
          throw new Error("lose_submit_answer.close_after_ms must be a number of milliseconds");
        return times();
      case "swallow_requests":
        if (typeof v !== "boolean" && !(obj && (v.notifications === undefined || typeof v.notifications === "boolean")))
          throw new Error("swallow_requests is true or false, or {notifications: true}");
        return;
      case "hang_upgrade":
        if (typeof v !== "boolean") throw new Error("hang_upgrade is true or false");
        return;
      case "decline_upgrade":
        if (!(Number.isInteger(v) && v >= 400 && v <= 599)) throw new Error("decline_upgrade is an HTTP status from 400 to 599");
        return;
      case "hold_request":
        if (!obj || !(typeof v.ms === "number" && v.ms >= 0)) throw new Error("hold_request needs {ms, method?, times?}");
        if (v.method !== undefined && typeof v.method !== "string") throw new Error('hold_request.method is a method name or "*"');
        return times();
      case "best_header_ms":
        if (!(v === "never" || (typeof v === "number" && v >= 0))) throw new Error('best_header_ms is a number of milliseconds or "never"');
        return;
      case "flap":
        if (!obj || !(Number.isInteger(v.up_ms) && v.up_ms > 0) || !(Number.isInteger(v.down_ms) && v.down_ms > 0))
          throw new Error("flap needs {up_ms, down_ms}, both positive milliseconds");
        return;
      case "close_connections":
        if (v !== true && v !== false && !(Number.isInteger(v) && v > 0)) throw new Error("close_connections is true or a count");
        return;
      case "unmatched_answers":
        if (!obj || !Object.values(v).every((m) => Object.hasOwn(UNMATCHED, m)))
          throw new Error(`unmatched_answers is {"<method>": mode}, mode one of ${Object.keys(UNMATCHED).join(", ")}`);
        return;
      case "drop_finalized_heads":
        if (typeof v !== "boolean") throw new Error("drop_finalized_heads is true or false");
        return;
      case "wrong_block_queries":
        if (v !== true && v !== false && !obj) throw new Error("wrong_block_queries is true or {times}");
        return times();
      case "partial_queries":
        if (v !== true && v !== false && !obj) throw new Error("partial_queries is true or {times}");
        return times();
      case "finality_lag":
        if (!(Number.isInteger(v) && v >= 0)) throw new Error("finality_lag is a number of blocks");
        return;
      case "sealed_headers":
        if (typeof v !== "boolean" && !(obj && Number.isInteger(v.from) && v.from >= 0))
          throw new Error("sealed_headers is true or false, or {from: a block number}");
        return;
      case "metadata":
        if (!obj || !METADATA_MODES.includes(v.mode)) throw new Error(`metadata needs {mode}, one of ${METADATA_MODES.join(", ")}`);
        if (v.spec_version !== undefined && !Number.isInteger(v.spec_version)) throw new Error("metadata.spec_version must be an integer");
        return;
    }
  }

  heads() {
    const c = this.chain;
    return { best: c.best, finalized: c.finalized < 0 ? null : c.finalized };
  }

  // --- transport ---------------------------------------------------------------

  listen(port) {
    const server = createServer((req, res) => this.onHttp(req, res));
    const wss = new WebSocketServer({ noServer: true });
    server.on("upgrade", (req, socket, head) => {
      // A node that is starting again, or flapping down, has no listener yet.
      if (performance.now() < this.downUntil || this.flappedDown()) {
        socket.end("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (this.faults.decline_upgrade) {
        // As a proxy in front of a node not up yet (502, 504) or the node itself (503).
        const status = this.faults.decline_upgrade;
        this.declinedUpgrades++;
        socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? "Declined"}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
        return;
      }
      if (this.faults.hang_upgrade) {
        // Taken in and never answered, as by a proxy whose node hangs: the
        // socket stays open until the client gives up on it.
        this.hungUpgrades++;
        socket.on("data", () => {});
        socket.on("error", () => {});
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => this.onWs(ws, socket));
    });
    this.server = server;
    this.wss = wss;
    return new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => resolve(server.address().port));
    });
  }

  onWs(ws, socket) {
    const conn = {
      id: ++this.connSeq,
      transport: "ws",
      ws,
      socket,
      silent: false,
      subs: new Map(),
      storageKeys: new Map(),
      send: (obj) => !conn.silent && !this.swallowsNotifications() && ws.readyState === ws.OPEN && ws.send(JSON.stringify(obj)),
    };
    const shut = this.faults.close_connections;
    if (shut) {
      if (shut === 1) delete this.faults.close_connections;
      else if (shut !== true) this.faults.close_connections = shut - 1;
      ws.close(1001, "fakenode: closed at once");
      return;
    }
    this.conns.add(conn);
    if (this.verbose) log(`conn ${conn.id} open`);
    ws.on("message", async (data) => {
      if (this.faults.swallow_requests) return this.swallow(data.toString(), conn);
      const lost = safeMethod(data.toString()) === "author_submitAndWatchExtrinsic" && this.takeFault("lose_submit_answer");
      if (lost) {
        // Taken as usual, but neither its answer nor its statuses reach the
        // client: the connection ends first.
        conn.silent = true;
        const [, afters] = await this.handleText(data.toString(), conn);
        for (const f of afters) f();
        setTimeout(() => ws.close(1001, "fakenode: closed before the answer"), lost.close_after_ms ?? 50);
        return;
      }
      const [text, afters] = await this.handleText(data.toString(), conn);
      if (text !== null && !conn.silent && !this.faults.swallow_requests && ws.readyState === ws.OPEN) {
        ws.send(text);
        this.closeAfterAnswer(conn);
      }
      for (const f of afters) f();
    });
    ws.on("close", () => {
      this.conns.delete(conn);
      if (this.verbose) log(`conn ${conn.id} closed`);
    });
    ws.on("error", (e) => log(`conn ${conn.id}: ${e.message}`));
  }

  // flap: {up_ms, down_ms} from the moment it is set: up first, then down,
  // and so on. Each down phase begins by resetting every WebSocket, as a
  // node that dies does; upgrades are refused until it is up again.
  startFlap() {
    clearTimeout(this.flapTimer);
    this.flapTimer = null;
    const f = this.faults.flap;
    if (!f) return;
    this.flapSince = performance.now();
    const period = f.up_ms + f.down_ms;
    const next = () => {
      const into = (performance.now() - this.flapSince) % period;
      // The timer may fire a little early: a down phase begins at up_ms.
      const wait = into < f.up_ms ? f.up_ms - into : period - into + f.up_ms;
      this.flapTimer = setTimeout(() => {
        for (const conn of [...this.conns]) conn.ws.terminate();
        next();
      }, Math.max(1, wait));
    };
    next();
  }

  flappedDown() {
    const f = this.faults.flap;
    if (!f) return false;
    return (performance.now() - this.flapSince) % (f.up_ms + f.down_ms) >= f.up_ms;
  }

  // close_after_answers: N ends each WebSocket connection once it has sent
  // N answers, as a rate-limiting endpoint does.
  closeAfterAnswer(conn) {
    const n = this.faults.close_after_answers;
    conn.answers = (conn.answers ?? 0) + 1;
    if (n && conn.answers >= n) conn.ws.close(1008, "fakenode: closed after answers");
  }

  // swallow_requests: a request is logged and never answered, as by a node
  // process that hangs behind a socket whose pings are still answered.
  swallow(text, conn) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    for (const req of Array.isArray(msg) ? msg : [msg]) {
      if (req === null || typeof req !== "object" || typeof req.method !== "string") continue;
      const params = req.params === undefined ? [] : req.params;
      this.requests.push({ seq: ++this.seq, conn: conn.id, transport: conn.transport, method: req.method, params, id: req.id ?? null, time_ms: +(performance.now() - this.started).toFixed(3), wall_ms: wallMs(), swallowed: true });
    }
  }

  // swallow_requests {notifications: true} swallows requests only: the
  // subscriptions made before it go on, as on a node whose request handling
  // hangs while its block import still announces heads.
  swallowsNotifications() {
    const f = this.faults.swallow_requests;
    return f === true || (typeof f === "object" && f !== null && f.notifications !== true);
  }

  // The connection hangs: nothing more is sent on it, and what comes in never
  // reaches the WebSocket (so no ping is answered). The bytes are still read
  // and thrown away, so that the client's close is seen and the socket ends.
  silence(conn, halfFrame) {
    conn.silent = true;
    const s = conn.socket;
    s.removeAllListeners("data");
    s.on("data", () => {});
    s.resume();
    if (halfFrame) s.write(HALF_FRAME);
  }

  onHttp(req, res) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const text = Buffer.concat(chunks).toString();
      const path = req.url.split("?")[0];
      const reply = (status, obj, raw) => {
        const body = raw ?? JSON.stringify(obj);
        res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
        res.end(body);
      };
      if (path.startsWith("/control/")) {
        try {
          const body = text.trim() === "" ? {} : JSON.parse(text);
          reply(200, this.control(req.method, path, body));
        } catch (e) {
          reply(e.status ?? 400, { error: e.message });
        }
        return;
      }
      if (req.method !== "POST") return reply(405, { error: "JSON-RPC needs POST" });
      const eth = this.faults.eth_http;
      if (eth && /"method"\s*:\s*"eth_/.test(text)) {
        this.requests.push({ seq: ++this.seq, conn: 0, transport: "http", method: safeMethod(text), params: null, id: null, time_ms: +(performance.now() - this.started).toFixed(3), wall_ms: wallMs() });
        return reply(eth.status ?? 500, null, typeof eth.body === "string" ? eth.body : JSON.stringify(eth.body ?? {}));
      }
      const conn = { id: 0, transport: "http", subs: null };
      const [out, afters] = await this.handleText(text, conn);
      if (out === null) {
        res.writeHead(204);
        res.end();
      } else reply(200, null, out);
      for (const f of afters) f();
    });
  }

  close() {
    if (this.autoTimer) clearInterval(this.autoTimer.handle);
    clearTimeout(this.pendingTimer);
    clearTimeout(this.flapTimer);
    for (const conn of this.conns) conn.ws.terminate();
    this.server?.close();
  }
}

function safeMethod(text) {
  try {
    return JSON.parse(text).method ?? null;
  } catch {
    return null;
  }
}

function fromHexParam(h) {
  // A node reads hex with or without its 0x, so "" is no bytes (polkadot-api sends it).
  if (h === "") return new Uint8Array();
  try {
    return fromHex(h);
  } catch {
    throw invalidParams("call data must be hex bytes");
  }
}

const blake2Of = (hex) => Blake2256(fromHex(hex));

async function main() {
  let args, world;
  try {
    args = parseArgs(process.argv.slice(2));
    world = JSON.parse(readFileSync(args.world, "utf8"));
  } catch (e) {
    log(e.message);
    process.exit(2);
  }
  let node;
  try {
    node = new Node(world, { verbose: args.verbose });
  } catch (e) {
    log(`bad world ${args.world}: ${e.message}`);
    process.exit(2);
  }
  const port = await node.listen(args.port);
  process.stdout.write(`fakenode listening 127.0.0.1:${port}\n`);
  const stop = () => {
    node.close();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  if (!args.ignoreStdin) {
    // A test that dies closes our stdin; the node must not outlive it.
    process.stdin.on("end", stop);
    process.stdin.on("close", stop);
    process.stdin.on("error", stop);
    process.stdin.resume();
  }
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) main();
