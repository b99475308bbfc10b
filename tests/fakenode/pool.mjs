// The transaction pool: admits verified submissions, holds those whose nonce
// is ahead, and turns each applicable one into a block of its own, telling the
// watcher every status on the way. Faults pick the way.
import { performance } from "node:perf_hooks";
import { decodeExtrinsic, signingPayload, signatureValid, eraBirth, invalid, Rejection, BAD_SIGNATURE, ANCIENT_BIRTH, OUTDATED } from "./extrinsic.mjs";
import { dispatch } from "./dispatch.mjs";
import { compactLen, concat, fromHex, toHex, textBytes, vecHex } from "./bytes.mjs";

export const OUTCOMES = ["finalize", "never_finalize", "dropped", "invalid", "usurped", "finality_timeout", "retract_then_finalize", "lost", "unknown_status"];
const TERMINAL = new Set(["finalized", "finalityTimeout", "usurped", "dropped", "invalid"]);
const PEER = "12D3KooWfakenode";
const DISPATCH_INFO = { weight: { ref_time: 125000000, proof_size: 3593 }, class: "Normal", pays_fee: "Yes" };

// A transaction of `signer` was applied: its account's nonce moves on.
function bumpNonce(rt, storage, signer) {
  const account = rt.read(storage, "System.Account", signer);
  storage.set(rt.storageKey("System.Account", signer), toHex(rt.storage("System.Account").value.enc({ ...account, nonce: account.nonce + 1 })));
}

const successRecord = (rt, index) =>
  rt.eventRecord({ pallet: "System", variant: "ExtrinsicSuccess", fields: { dispatch_info: DISPATCH_INFO }, extrinsic: index });

// InvalidTransaction variants by the reason a submission is refused with:
// Stale, BadProof, AncientBirthBlock; others are Call (0).
const INVALID_INDEX = { [OUTDATED]: 3, [BAD_SIGNATURE]: 4, [ANCIENT_BIRTH]: 5 };
const u32le = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return Uint8Array.from(b);
};
const u64le = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(n);
  return Uint8Array.from(b);
};
const vecBytes = (items) => concat([compactLen(items.length), ...items.flatMap((x) => [compactLen(x.length), x])]);
// Err(TransactionValidityError::Invalid(variant)).
const invalidTransaction = (index) => toHex(Uint8Array.of(1, 0, index));

export class PoolError extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

export class Pool {
  // node: {chain, world, faults, takeFault(name, peek?), log}
  constructor(node) {
    this.node = node;
    this.chain = node.chain;
    this.entries = [];
    this.seq = 0;
    this.held = [];
    // `${signer}:${nonce}` -> item, every admitted transaction not yet in a block.
    this.pending = new Map();
    // Bumped by a node restart: runs of an older epoch stop where they are.
    this.epoch = 0;
    this.promoteQueued = false;
    this.chain.listeners.newHead.push(() => this.schedulePromote());
  }

  nextNonce(signer, block = this.chain.blocks[this.chain.best]) {
    return block.runtime.read(block.storage, "System.Account", signer).nonce;
  }

  // The nonce after the best block's and the signer's ready transactions that
  // follow on from it; held ones wait for a gap and do not count.
  nextIndex(signer) {
    let n = this.nextNonce(signer);
    for (;;) {
      const item = this.pending.get(`${signer}:${n}`);
      if (!item || this.held.includes(item)) return n;
      n++;
    }
  }

  // The node died: everything waiting is gone, and no run goes on.
  restart() {
    this.epoch++;
    const dropped = [...this.pending.values()];
    for (const item of dropped) this.abandon(item, "dropped by a node restart");
    this.held = [];
    return dropped.length;
  }

  // Decodes, verifies and admits one submission, or throws a PoolError for the
  // submit answer. Answers {hash, start}; start(watcher) runs once the answer
  // is out, so no status can overtake it.
  submit(hex) {
    const c = this.chain;
    const best = c.blocks[c.best];
    const rt = best.runtime;
    const entry = {
      seq: ++this.seq,
      wall_ms: performance.timeOrigin + performance.now(),
      hash: null,
      bytes: hex.toLowerCase(),
      signer: null,
      nonce: null,
      era: null,
      tip: null,
      metadata_hash_mode: null,
      payload_bytes: null,
      signature_valid: null,
      call: null,
      verdict: "rejected",
    };
    this.entries.push(entry);
    const bytes = fromHex(hex);
    entry.hash = toHex(rt.hash(bytes));
    let tx = null;
    let rejection = null;
    try {
      tx = this.verify(rt, bytes, best, entry);
    } catch (e) {
      if (!(e instanceof Rejection)) throw e;
      rejection = e;
    }
    const forced = this.node.takeFault("submit_error");
    if (forced) {
      entry.reason = `submit_error fault: ${forced.message ?? ""}`;
      throw new PoolError(forced.code ?? -32000, forced.message ?? "fakenode: injected submit error", forced.data);
    }
    const refuse = (r) => {
      entry.reason = r.message;
      throw new PoolError(r.code, r.rpcMessage, r.message);
    };
    if (rejection) refuse(rejection);

    const key = `${tx.signer}:${tx.nonce}`;
    const other = this.pending.get(key);
    if (other) refuse(other.entry.hash === entry.hash
      ? new Rejection(1013, "Transaction Already Imported", "the same transaction is in the pool")
      : new Rejection(1014, "Priority is too low: (0 vs 0)", "the pool holds another transaction with this nonce"));
    const next = this.nextNonce(tx.signer, best);
    if (tx.nonce < next) refuse(invalid(OUTDATED));

    const item = { entry, tx, key, watcher: null, started: false, epoch: this.epoch };
    this.pending.set(key, item);
    if (tx.nonce > next) {
      entry.verdict = "held";
      this.held.push(item);
      return {
        hash: entry.hash,
        start: (watcher) => {
          item.watcher = watcher;
          item.started = true;
          this.status(item, "future");
          this.schedulePromote();
        },
      };
    }
    entry.verdict = "ready";
    return {
      hash: entry.hash,
      start: (watcher) => {
        item.watcher = watcher;
        item.started = true;
        this.run(item);
      },
    };
  }

  verify(rt, bytes, best, entry) {
    const c = this.chain;
    const tx = decodeExtrinsic(rt, bytes, entry);
    const genesis = c.blocks[0].hash;
    let birthHash = genesis;
    if (tx.era) {
      tx.birth = eraBirth(tx.era, best.number);
      birthHash = c.blocks[tx.birth]?.hash ?? null;
      entry.era = { period: tx.era.period, phase: tx.era.phase, birth_block: tx.birth, birth_hash: birthHash };
    }
    const payload = signingPayload(rt, tx, {
      specVersion: rt.specVersion,
      txVersion: this.node.world.transaction_version ?? 1,
      genesisHash: genesis,
      birthHash: birthHash ?? toHex(new Uint8Array(32)),
    });
    entry.payload_bytes = payload.length;
    // With the metadata hash on, the signer signed a hash this node does not know.
    if (birthHash && tx.mode === 0) entry.signature_valid = signatureValid(rt.flavour === "native", tx, payload);
    if (!tx.era) throw invalid("era must be mortal");
    if (!birthHash || best.number >= tx.birth + tx.era.period) throw invalid(ANCIENT_BIRTH);
    if (tx.mode !== 0) throw invalid("metadata hash mode must be Disabled");
    if (!entry.signature_valid) throw invalid(BAD_SIGNATURE);
    if (tx.tip !== 0n) throw invalid("tip must be 0");
    return tx;
  }

  // TaggedTransactionQueue_validate_transaction at `block`: the checks of a
  // submission, with nothing admitted or logged. Answers the SCALE
  // TransactionValidity; bytes that do not decode throw their Rejection.
  validate(bytes, block) {
    const rt = block.runtime;
    let tx;
    try {
      tx = this.verify(rt, bytes, block, {});
    } catch (e) {
      if (!(e instanceof Rejection) || e.code === 1002) throw e;
      return invalidTransaction(INVALID_INDEX[e.message] ?? 0);
    }
    const next = this.nextNonce(tx.signer, block);
    if (tx.nonce < next) return invalidTransaction(INVALID_INDEX[OUTDATED]);
    const tag = (nonce) => concat([fromHex(tx.signer), u32le(nonce)]);
    const requires = tx.nonce > next ? [tag(tx.nonce - 1)] : [];
    const longevity = BigInt(tx.birth + tx.era.period - block.number);
    return toHex(concat([Uint8Array.of(0), u64le(0n), vecBytes(requires), vecBytes([tag(tx.nonce)]), u64le(longevity), Uint8Array.of(1)]));
  }

  status(item, result) {
    const w = item.watcher;
    if (!w || !w.conn.subs.has(w.id)) return;
    this.node.notify(w.conn, w.id, "author_extrinsicUpdate", result);
    const name = typeof result === "string" ? result : Object.keys(result)[0];
    if (TERMINAL.has(name)) w.conn.subs.delete(w.id);
  }

  // Runs the steps one status each, submit_step_ms apart; a step answering
  // false ends the run. A step that throws drops the transaction rather than
  // the node.
  sequence(item, steps) {
    const next = (i) => {
      try {
        while (i < steps.length) {
          if (item.epoch !== this.epoch || steps[i++]() === false) return;
          const ms = this.node.faults.submit_step_ms;
          if (ms > 0 && i < steps.length) {
            setTimeout(() => next(i), ms);
            return;
          }
        }
      } catch (e) {
        this.node.log(`transaction ${item.entry.seq}: ${e.stack}`);
        this.abandon(item, `node error: ${e.message}`);
        this.status(item, "dropped");
      }
    };
    next(0);
  }

  run(item) {
    const outcome = this.node.takeFault("submit_outcome")?.outcome ?? "finalize";
    const c = this.chain;
    const say = (s) => () => this.status(item, s);
    const give = (why, s) => () => {
      this.abandon(item, why);
      this.status(item, s);
    };
    let block;
    const inBlock = () => {
      block = this.apply(item);
      if (!block) {
        this.abandon(item, OUTDATED);
        this.status(item, "invalid");
        return false;
      }
      this.status(item, { inBlock: block.hash });
    };
    const finalized = () => {
      c.finalizeTo(block.number);
      if (c.finalized >= block.number) this.status(item, { finalized: block.hash });
      else this.onceFinalized(item, block);
    };
    const usurper = () => toHex(c.blocks[c.best].runtime.hash(textBytes(`usurper:${item.entry.hash}`)));
    let fork;
    const forkBlock = () => {
      const extrinsics = this.extrinsicsOf(item, true);
      fork = c.addFork({ extrinsics, build: (s, rt, n) => this.effects(item, s, rt, n, true, extrinsics.length - 1) });
      this.status(item, { inBlock: fork.hash });
    };
    const ready = [say("ready"), say({ broadcast: [PEER] })];
    const steps = {
      finalize: [...ready, inBlock, finalized],
      never_finalize: [...ready, inBlock],
      finality_timeout: [...ready, inBlock, () => this.status(item, { finalityTimeout: block.hash })],
      dropped: [say("ready"), give("dropped by the submit_outcome fault", "dropped")],
      invalid: [say("ready"), give("invalid by the submit_outcome fault", "invalid")],
      usurped: [...ready, () => {
        this.usurp(item);
        give("usurped by the submit_outcome fault", { usurped: usurper() })();
      }],
      retract_then_finalize: [...ready, forkBlock, () => this.status(item, { retracted: fork.hash }), inBlock, finalized],
      // Gone without a word: the watch stays open and hears nothing more.
      lost: [say("ready"), () => this.abandon(item, "lost by the submit_outcome fault")],
      // A status no client knows, then applied and finalized as usual.
      unknown_status: [...ready, say({ sealedByCommittee: null }), inBlock, finalized],
    }[outcome];
    this.sequence(item, steps);
  }

  // A block that finality left behind (the finality_lag fault): its
  // transaction hears `finalized` when finality reaches it, unless the node
  // restarted meanwhile.
  onceFinalized(item, block) {
    const c = this.chain;
    const hear = (finalized) => {
      if (item.epoch !== this.epoch || c.blocks[block.number] !== block) return c.listeners.finality.splice(c.listeners.finality.indexOf(hear), 1);
      if (finalized < block.number) return;
      c.listeners.finality.splice(c.listeners.finality.indexOf(hear), 1);
      this.status(item, { finalized: block.hash });
    };
    c.listeners.finality.push(hear);
  }

  // Another transaction of the same signer and nonce lands in its place, so
  // the nonce is used up as it would be on a real chain.
  usurp(item) {
    const c = this.chain;
    const signer = item.tx.signer;
    const block = c.addBlock({
      extrinsics: [this.foreignExtrinsic()],
      build: (storage, rt) => {
        bumpNonce(rt, storage, signer);
        return vecHex([successRecord(rt, 0)]);
      },
    }, "usurper");
    c.finalizeTo(block.number);
  }

  abandon(item, reason) {
    this.pending.delete(item.key);
    item.entry.verdict = "rejected";
    item.entry.reason = reason;
  }

  extrinsicsOf(item, peek) {
    const own = item.entry.bytes;
    return this.node.takeFault("foreign_failure", peek) ? [this.foreignExtrinsic(), own] : [own];
  }

  // Someone else's unsigned remark, failing with BadOrigin before ours.
  foreignExtrinsic() {
    const rt = this.chain.runtimeAt(this.chain.best + 1);
    const call = rt.codec(rt.ids.runtimeCall).enc({ type: "System", value: { type: "remark", value: { remark: textBytes("fakenode") } } });
    const body = concat([Uint8Array.of(0x04), call]);
    return toHex(concat([compactLen(body.length), body]));
  }

  // The transaction's block, the new best; null when its nonce is no longer
  // the account's next (the chain moved on under it).
  apply(item) {
    if (this.nextNonce(item.tx.signer) !== item.tx.nonce) return null;
    const extrinsics = this.extrinsicsOf(item, false);
    const block = this.chain.addBlock({ extrinsics, build: (s, rt, n) => this.effects(item, s, rt, n, false, extrinsics.length - 1) }, "submission");
    this.pending.delete(item.key);
    item.entry.block = { number: block.number, hash: block.hash };
    return block;
  }

  // Applies the call to storage and answers the block's events. peek: a fork
  // block, which must not use up the faults of the real one.
  effects(item, storage, rt, number, peek, index) {
    const { tx, entry } = item;
    const records = [];
    if (index === 1) records.push(rt.extrinsicFailedRecord(0, rt.dispatchError("BadOrigin").bytes, DISPATCH_INFO));
    const scratch = new Map(storage);
    let result;
    const forced = this.node.takeFault("dispatch_error", peek, (f) => f.call === undefined || f.call === "*" || matchesCall(f.call, tx.call));
    if (forced) result = { error: forced.error };
    else {
      try {
        result = dispatch({ rt, storage: scratch, signer: tx.signer, call: tx.call, number, world: this.node.world });
      } catch (e) {
        this.node.log(`dispatch ${tx.call.pallet}.${tx.call.name}: ${e.stack}`);
        result = { error: "Other" };
      }
    }
    if (!result.error) {
      storage.clear();
      for (const [k, v] of scratch) storage.set(k, v);
    }
    bumpNonce(rt, storage, tx.signer);
    if (result.error) {
      const d = rt.dispatchError(result.error);
      records.push(rt.extrinsicFailedRecord(index, d.bytes, DISPATCH_INFO));
      entry.verdict = "failed";
      entry.dispatch_error = d.json;
    } else {
      for (const ev of result.events) records.push(rt.eventRecord({ ...ev, extrinsic: index }));
      records.push(successRecord(rt, index));
      entry.verdict = "applied";
      delete entry.dispatch_error;
    }
    // Phase ApplyExtrinsic(index), then a pallet index no runtime has.
    if (this.node.takeFault("undecodable_event", peek)) records.push(concat([Uint8Array.of(0), u32le(index), Uint8Array.of(0xff)]));
    return vecHex(records);
  }

  schedulePromote() {
    if (this.promoteQueued) return;
    this.promoteQueued = true;
    setImmediate(() => {
      this.promoteQueued = false;
      this.promote();
    });
  }

  // Held transactions whose nonce came up go the ready way, lowest first.
  promote() {
    const c = this.chain;
    for (const item of [...this.held].sort((a, b) => a.tx.nonce - b.tx.nonce)) {
      if (!item.started) continue;
      const next = this.nextNonce(item.tx.signer);
      if (item.tx.nonce > next) continue;
      this.held.splice(this.held.indexOf(item), 1);
      const why = item.tx.nonce < next ? OUTDATED : c.best >= item.tx.birth + item.tx.era.period ? ANCIENT_BIRTH : null;
      if (why) {
        this.abandon(item, why);
        this.status(item, "invalid");
        continue;
      }
      item.entry.verdict = "ready";
      this.run(item);
    }
  }
}

// "Action.move" matches the native "r#move" too.
function matchesCall(want, call) {
  const name = call.name.replace(/^r#/, "");
  return want === `${call.pallet}.${call.name}` || want === `${call.pallet}.${name}`;
}
