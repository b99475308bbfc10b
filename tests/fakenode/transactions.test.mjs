// A standard client signs and submits; the node must verify, apply and report
// what a real node would, or the chain client's own bytes are checked against
// nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { ApiPromise, WsProvider, Keyring } from "@polkadot/api";
import {
  cryptoWaitReady, blake2AsHex, encodeAddress, keccakAsHex, keyExtractSuri, keyFromPath, mnemonicToMiniSecret, secp256k1PairFromSeed,
} from "@polkadot/util-crypto";
import { u8aToHex } from "@polkadot/util";
import { connect, quietConsole, startNode, withNode, world } from "./testlib.mjs";

const clientLog = quietConsole({ before, after });
let alice, bob, morva;
before(async () => {
  await cryptoWaitReady();
  const sr = new Keyring({ type: "sr25519" });
  alice = sr.addFromUri("//Alice");
  bob = sr.addFromUri("//Bob");
  // The frontier world's signer: the secp256k1 key of the development phrase
  // along //Morva, used as an Ethereum key.
  const DEV = "bottom drive obey lake curtain smoke basket hold race lonely fit walk";
  const { path } = keyExtractSuri(`${DEV}//Morva`);
  morva = new Keyring({ type: "ethereum" }).addFromSeed(keyFromPath(secp256k1PairFromSeed(mnemonicToMiniSecret(DEV)), path, "ecdsa").secretKey);
});

async function withApi(w, body) {
  const node = await startNode(w);
  const provider = new WsProvider(node.ws, false);
  let api, rpc;
  try {
    await provider.connect();
    api = await ApiPromise.create({ provider, throwOnConnect: true, noInitWarn: true });
    rpc = await connect(node.ws);
    await body({ node, api, rpc });
  } catch (e) {
    e.message += `\n${clientLog.join("\n")}\n${node.stderr()}`;
    throw e;
  } finally {
    await rpc?.close();
    await api?.disconnect();
    await node.stop();
  }
}

// @polkadot/api signs a mortal era's birth as the hash it computes of the
// header, and this node's block hashes are its own: name the block instead.
async function mortal(api) {
  const blockHash = await api.rpc.chain.getFinalizedHead();
  const header = await api.rpc.chain.getHeader(blockHash);
  return { era: api.createType("ExtrinsicEra", { current: header.number, period: 32 }), blockHash, tip: 0, nonce: -1 };
}
const signed = async (api, tx, pair, extra = {}) => tx.signAsync(pair, { ...(await mortal(api)), ...extra });

// Signs and submits through the api; resolves with its finalized result.
async function send(api, tx, pair) {
  const opts = await mortal(api);
  return new Promise((resolve, reject) => {
    tx.signAndSend(pair, opts, (r) => {
      if (r.status.isFinalized) resolve(r);
      else if (r.isError) reject(new Error(`status ${r.status.type}`));
    }).catch(reject);
  });
}

const eventNames = (r) => r.events.map((e) => `${e.event.section}.${e.event.method}`);
const moduleError = (api, r) => {
  const e = api.registry.findMetaError(r.dispatchError.asModule);
  return `${e.section}.${e.name}`;
};
// A byte in the middle of the signature, flipped.
function flipSignature(tx) {
  const hex = tx.toHex();
  const at = hex.indexOf(tx.signature.toHex().slice(2)) + 40;
  return hex.slice(0, at) + (parseInt(hex.slice(at, at + 2), 16) ^ 0x01).toString(16).padStart(2, "0") + hex.slice(at + 2);
}
const extrinsics = async (node) => (await node.control("/control/extrinsics")).extrinsics;

const flavours = [
  { flavour: "native", pair: () => alice, account: () => u8aToHex(alice.publicKey), move: "r#move" },
  { flavour: "frontier", pair: () => morva, account: () => morva.address.toLowerCase(), move: "move" },
];

for (const f of flavours)
  test(`${f.flavour}: a signed move is verified, applied and finalized; bad submissions are refused`, () =>
    withApi(world(f.flavour), async ({ node, api, rpc }) => {
      const pair = f.pair();
      const r = await send(api, api.tx.action[f.move](7, "East"), pair);
      assert.deepEqual(eventNames(r), ["action.Moved", "system.ExtrinsicSuccess"]);
      assert.deepEqual((await api.query.agent.agents(7)).unwrap().position.toJSON(), [4, 4]);
      assert.deepEqual((await api.query.agent.agentsByCell([4, 4])).toJSON(), [7]);
      assert.deepEqual((await api.query.agent.agentsByCell([3, 4])).toJSON(), [8]);
      assert.equal((await api.query.system.account(pair.address)).nonce.toNumber(), 1);

      const [entry] = await extrinsics(node);
      const block = await api.rpc.chain.getBlock(r.status.asFinalized);
      assert.deepEqual(block.block.extrinsics.map((x) => x.toHex()), [entry.bytes]);
      assert.equal(entry.hash, blake2AsHex(entry.bytes));
      assert.deepEqual(
        { ...entry, seq: undefined, wall_ms: undefined, hash: undefined, bytes: undefined },
        {
          seq: undefined, wall_ms: undefined, hash: undefined, bytes: undefined,
          signer: f.account(),
          nonce: 0,
          era: { period: 32, phase: 3, birth_block: 3, birth_hash: (await api.rpc.chain.getBlockHash(3)).toHex() },
          tip: "0",
          metadata_hash_mode: 0,
          payload_bytes: 11 + 5 + 73, // call, explicit extensions, implicit data
          signature_valid: true,
          call: { pallet: "Action", name: f.move, args: { agent_id: "7", direction: "East" } },
          verdict: "applied",
          block: { number: 4, hash: r.status.asFinalized.toHex() },
        },
      );

      // Over 256 bytes the signer signs the payload's BLAKE2b-256 digest.
      const long = await send(api, api.tx.message.broadcast(7, "m".repeat(200)), pair);
      assert.deepEqual(eventNames(long), ["system.ExtrinsicSuccess"]);
      const longEntry = (await extrinsics(node)).at(-1);
      assert.ok(longEntry.payload_bytes > 256);
      assert.equal(longEntry.verdict, "applied");

      const next = await signed(api, api.tx.action[f.move](7, "West"), pair);
      const hex = next.toHex();
      const lengthLen = hex.indexOf("84", 2) - 2; // the compact prefix, in hex digits
      const cases = [
        { name: "stale nonce", bytes: entry.bytes, error: [1010, "Invalid Transaction", "Transaction is outdated"] },
        { name: "flipped signature byte", bytes: flipSignature(next), error: [1010, "Invalid Transaction", "Transaction has a bad signature"] },
        { name: "tip", bytes: (await signed(api, api.tx.action[f.move](7, "West"), pair, { tip: 1 })).toHex(), error: [1010, "Invalid Transaction", "tip must be 0"] },
        { name: "immortal", bytes: (await signed(api, api.tx.action[f.move](7, "West"), pair, { era: 0 })).toHex(), error: [1010, "Invalid Transaction", "era must be mortal"] },
        { name: "unsigned version byte", bytes: hex.slice(0, 2 + lengthLen) + "04" + hex.slice(4 + lengthLen), error: [1002, "Verification Error", /^version byte 0x04/] },
        { name: "one byte short", bytes: hex.slice(0, -2), error: [1002, "Verification Error", /^length prefix/] },
      ];
      const best = (await node.control("/control/state")).best;
      for (const c of cases) {
        const { error } = await rpc.call("author_submitAndWatchExtrinsic", [c.bytes]);
        const [code, message, data] = c.error;
        assert.deepEqual([error?.code, error?.message], [code, message], c.name);
        if (data instanceof RegExp) assert.match(error.data, data, c.name);
        else assert.equal(error.data, data, c.name);
        const logged = (await extrinsics(node)).at(-1);
        assert.deepEqual([logged.verdict, logged.reason], ["rejected", error.data], c.name);
      }
      assert.equal((await node.control("/control/state")).best, best, "nothing refused makes a block");
      assert.ok((await extrinsics(node)).filter((e) => e.verdict === "rejected").every((e) => !e.block));
    }),
  );

test("native: game rules and an injected dispatch error, as the api decodes them", () =>
  withApi(world("native"), async ({ node, api }) => {
    const agent = async (id) => (await api.query.agent.agents(id)).unwrap();
    const steps = [
      { who: alice, tx: api.tx.action["r#move"](7, "West"), error: "action.OutOfBounds" },
      { who: alice, tx: api.tx.action["r#move"](8, "East"), error: "action.NotOwner" },
      { who: alice, tx: api.tx.action.transfer(9, 8, 1, "0x"), error: "action.AgentNotFound" },
      { who: alice, tx: api.tx.action.transfer(7, 9, 1, "0x"), error: "action.TargetNotFound" },
      { who: alice, tx: api.tx.action.transfer(7, 8, "250000000000000000001", "0x"), error: "action.InsufficientEnergy" },
      { who: bob, tx: api.tx.message.broadcast(7, "hi"), error: "message.NotOwner" },
      { who: alice, tx: api.tx.agent.registerAgent(null, 0, 0), error: "agent.AlreadyRegistered" },
      {
        who: alice,
        tx: api.tx.action.transfer(7, 8, "50000000000000000000", "0x"),
        check: async () => {
          assert.equal((await agent(7)).energy.toString(), "200000000000000000000");
          assert.equal((await agent(8)).energy.toString(), "300000000000000000000");
        },
      },
      {
        who: bob,
        tx: api.tx.agent.registerAgent("bob", 5, 0xffffffff),
        check: async (r) => {
          assert.deepEqual(eventNames(r), ["agent.AgentRegistered", "system.ExtrinsicSuccess"]);
          const born = (await api.rpc.chain.getHeader(r.status.asFinalized)).number.toNumber();
          const a = await agent(9);
          assert.deepEqual(
            [a.owner.toString(), a.position.toJSON(), a.energy.toString(), a.bornAtBlock.toNumber(), a.status.type],
            ["1009", [5, -1], "100000000000000000000", born, "Active"],
          );
          assert.equal((await api.query.agent.activeAgentByOwner(bob.address)).unwrap().toNumber(), 9);
          assert.equal((await api.query.agent.nextAgentId()).toNumber(), 10);
          assert.deepEqual((await api.query.agent.agentsByCell([5, 0xffffffff])).toJSON(), [9]);
        },
      },
      {
        // The fault's error, not the foreign extrinsic's BadOrigin before ours.
        fault: { dispatch_error: { call: "Action.move", error: { Module: { pallet: "Epoch", error: "NotOwner" } }, times: 1 }, foreign_failure: true },
        who: alice,
        tx: api.tx.action["r#move"](7, "East"),
        error: "epoch.NotOwner",
        check: async (r) => {
          assert.deepEqual((await agent(7)).position.toJSON(), [3, 4]);
          const body = (await api.rpc.chain.getBlock(r.status.asFinalized)).block.extrinsics;
          assert.deepEqual([body.length, body[0].isSigned, body[1].hash.toHex()], [2, false, r.txHash.toHex()]);
          assert.deepEqual((await extrinsics(node)).at(-1).dispatch_error, { Module: { index: 24, error: "0x01000000", pallet: "Epoch", name: "NotOwner" } });
        },
      },
    ];
    for (const [i, s] of steps.entries()) {
      if (s.fault) await node.control("/control/faults", s.fault);
      const nonce = (await api.query.system.account(s.who.address)).nonce.toNumber();
      const r = await send(api, s.tx, s.who);
      const what = `step ${i}: ${s.tx.method.section}.${s.tx.method.method}`;
      if (s.error) {
        assert.deepEqual(eventNames(r).filter((n) => n.startsWith("system.Extrinsic")), ["system.ExtrinsicFailed"], what);
        assert.equal(moduleError(api, r), s.error, what);
      } else assert.equal(r.dispatchError, undefined, what);
      assert.equal((await api.query.system.account(s.who.address)).nonce.toNumber(), nonce + 1, what);
      await s.check?.(r);
    }
  }));

test("the transaction hash follows the world's hashing", async (t) => {
  for (const [hashing, hash] of [["BlakeTwo256", blake2AsHex], ["Keccak256", (h) => keccakAsHex(h, 256)]])
    await t.test(hashing, () =>
      withApi(world("native", { hashing }), async ({ node, api }) => {
        const header = api.registry.lookup.types.find((x) => x.type.path.join("::") === "sp_runtime::generic::header::Header");
        const param = header.type.params.find((p) => p.name.toString() === "Hash");
        assert.equal(api.registry.lookup.getSiType(param.type.unwrap()).path.join("::"), `sp_runtime::traits::${hashing}`);
        const bytes = (await signed(api, api.tx.system.remark("0x01"), alice)).toHex();
        const res = await fetch(node.http, { method: "POST", body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "author_submitExtrinsic", params: [bytes] }) });
        const answer = (await res.json()).result;
        assert.equal(answer, hash(bytes));
        const [entry] = await extrinsics(node);
        assert.deepEqual([entry.hash, entry.verdict], [answer, "applied"]);
      }),
    );
});

test("watch statuses: submit_outcome faults, held nonces, unwatch", () =>
  withApi(world("native"), async ({ node, api, rpc }) => {
    const state = () => node.control("/control/state");
    const updates = (id) => rpc.notifications.filter((n) => n.method === "author_extrinsicUpdate" && n.params.subscription === id).map((n) => n.params.result);
    const name = (s) => (typeof s === "string" ? s : Object.keys(s)[0]);
    const watch = async (bytes) => {
      const a = await rpc.call("author_submitAndWatchExtrinsic", [bytes]);
      assert.equal(typeof a.result, "string", JSON.stringify(a.error));
      return a.result;
    };
    const remark = async (extra) => (await signed(api, api.tx.system.remark("0x00"), alice, extra)).toHex();

    const outcomes = [
      { outcome: "finalize", names: ["ready", "broadcast", "inBlock", "finalized"], applied: true, finalized: true },
      { outcome: "never_finalize", names: ["ready", "broadcast", "inBlock"], applied: true, finalized: false },
      { outcome: "finality_timeout", names: ["ready", "broadcast", "inBlock", "finalityTimeout"], applied: true, finalized: false },
      { outcome: "dropped", names: ["ready", "dropped"], applied: false },
      { outcome: "invalid", names: ["ready", "invalid"], applied: false },
      // The usurper's block uses up the nonce.
      { outcome: "usurped", names: ["ready", "broadcast", "usurped"], applied: false, blocks: 1 },
      { outcome: "retract_then_finalize", names: ["ready", "broadcast", "inBlock", "retracted", "inBlock", "finalized"], applied: true, finalized: true },
    ];
    for (const c of outcomes) {
      await node.control("/control/faults", { submit_outcome: { outcome: c.outcome, times: 1 } });
      const before = await state();
      const id = await watch(await remark());
      const got = await rpc.until(() => updates(id).length >= c.names.length).then(() => updates(id));
      assert.deepEqual(got.map(name), c.names, c.outcome);
      const now = await state();
      assert.equal(now.best, before.best + (c.blocks ?? (c.applied ? 1 : 0)), c.outcome);
      const entry = (await extrinsics(node)).at(-1);
      assert.equal(entry.verdict, c.applied ? "applied" : "rejected", c.outcome);
      if (!c.applied) continue;
      const hashes = got.filter((s) => typeof s === "object" && !("broadcast" in s)).map((s) => Object.values(s)[0]);
      const final = hashes.at(-1);
      assert.equal(final, now.best_hash, c.outcome);
      assert.deepEqual(entry.block, { number: now.best, hash: final }, c.outcome);
      assert.equal(now.finalized === now.best, c.finalized, c.outcome);
      if (c.outcome === "retract_then_finalize") {
        assert.notEqual(hashes[0], final);
        assert.equal(hashes[0], hashes[1], "the block seen first is the one retracted");
        assert.equal(parseInt((await rpc.result("chain_getHeader", [hashes[0]])).number, 16), now.best, "the retracted block still answers");
      }
    }

    // Nonces ahead wait for the missing one, then go in nonce order; an
    // unwatched one is applied without a word.
    const n = (await api.call.accountNonceApi.accountNonce(alice.address)).toNumber();
    const ahead = await watch(await remark({ nonce: n + 1 }));
    const later = await watch(await remark({ nonce: n + 2 }));
    await rpc.until(() => updates(ahead).length >= 1 && updates(later).length >= 1);
    assert.deepEqual([updates(ahead), updates(later)], [["future"], ["future"]]);
    assert.deepEqual((await extrinsics(node)).slice(-2).map((e) => e.verdict), ["held", "held"]);
    assert.equal(await rpc.result("author_unwatchExtrinsic", [later]), true);
    const first = (await state()).best + 1;
    const missing = await watch(await remark({ nonce: n }));
    const finalizedHeads = await rpc.result("chain_subscribeFinalizedHeads");
    const reached = (k) => rpc.until((ns) => ns.some((x) => x.params.subscription === finalizedHeads && parseInt(x.params.result.number, 16) === k));
    await reached(first + 2);
    // A block of another route: every status of ours was sent before its head.
    await node.control("/control/blocks", {});
    await reached(first + 3);
    assert.deepEqual(updates(missing).map(name), ["ready", "broadcast", "inBlock", "finalized"]);
    assert.deepEqual(updates(ahead).map(name), ["future", "ready", "broadcast", "inBlock", "finalized"]);
    assert.deepEqual(updates(later), ["future"]);
    const nonces = [];
    for (let k = first; k < first + 3; k++) {
      const [x] = (await api.rpc.chain.getBlock(await api.rpc.chain.getBlockHash(k))).block.extrinsics;
      nonces.push(x.nonce.toNumber());
    }
    assert.deepEqual(nonces, [n, n + 1, n + 2]);
  }));

test("AccountNonceApi_account_nonce answers the account's next nonce", async (t) => {
  const account = (id, nonce) => ({ item: "System.Account", key: id, value: { nonce, consumers: 0, providers: 1, sufficients: 0, data: { free: 0, reserved: 0, frozen: 0, flags: 0 } } });
  const ALICE = "0xd43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d";
  const ETH = "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5";
  const cases = [
    { name: "absent account", world: { flavour: "native" }, arg: ALICE, want: "0x00000000" },
    { name: "stored nonce", world: { flavour: "native", storage: [account(ALICE, 5)] }, arg: ALICE, want: "0x05000000" },
    { name: "nonce_width 2", world: { flavour: "native", nonce_width: 2, storage: [account(ALICE, 5)] }, arg: ALICE, want: "0x0500" },
    { name: "nonce_width 8", world: { flavour: "native", nonce_width: 8, storage: [account(ALICE, 5)] }, arg: ALICE, want: "0x0500000000000000" },
    { name: "nonce_reply fault", world: { flavour: "native" }, fault: { nonce_reply: "0x010203" }, arg: ALICE, want: "0x010203" },
    { name: "frontier account", world: { flavour: "frontier", storage: [account(ETH, 3)] }, arg: ETH, want: "0x03000000" },
    { name: "an account of the other flavour", world: { flavour: "frontier" }, arg: ALICE, error: 4003 },
  ];
  for (const c of cases)
    await t.test(c.name, () =>
      withNode(c.world, async (node, rpc) => {
        if (c.fault) await node.control("/control/faults", c.fault);
        const a = await rpc.call("state_call", ["AccountNonceApi_account_nonce", c.arg]);
        if (c.error) assert.equal(a.error?.code, c.error);
        else assert.equal(a.result, c.want);
      }));
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const httpRpc = async (node, method, params) =>
  (await fetch(node.http, { method: "POST", body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) })).json();
const statusName = (s) => (typeof s === "string" ? s : Object.keys(s)[0]);
const watchUpdates = (rpc, id) => rpc.notifications.filter((n) => n.params.subscription === id).map((n) => statusName(n.params.result));
async function watchTx(rpc, bytes) {
  const a = await rpc.call("author_submitAndWatchExtrinsic", [bytes]);
  assert.equal(typeof a.result, "string", JSON.stringify(a.error));
  return a.result;
}
const remark = async (api, extra) => (await signed(api, api.tx.system.remark("0x00"), alice, extra)).toHex();

const nextIndexCases = [
  {
    flavour: "native",
    pair: () => alice,
    forms: () => [alice.address, encodeAddress(alice.publicKey, 0), encodeAddress(alice.publicKey, 1284), u8aToHex(alice.publicKey), u8aToHex(alice.publicKey).toUpperCase().replace("0X", "0x")],
    bad: () => [
      alice.address.slice(0, -1) + (alice.address.at(-1) === "1" ? "2" : "1"), // checksum
      alice.address.slice(0, -2),
      u8aToHex(alice.publicKey).slice(0, -1),
      morva.address,
      7,
    ],
  },
  {
    flavour: "frontier",
    pair: () => morva,
    forms: () => [morva.address, morva.address.toLowerCase(), "0x" + morva.address.slice(2).toUpperCase()],
    bad: () => [u8aToHex(alice.publicKey), alice.address, morva.address.slice(0, -2), null],
  },
];

for (const f of nextIndexCases)
  test(`${f.flavour}: system_accountNextIndex counts the best block and the signer's ready transactions`, () =>
    withApi(world(f.flavour), async ({ node, api, rpc }) => {
      const pair = f.pair();
      const tx = async (nonce) => (await signed(api, api.tx.system.remark("0x00"), pair, { nonce })).toHex();
      // Both names, over WebSocket and HTTP.
      const ask = async (account) => {
        const out = [];
        for (const method of ["system_accountNextIndex", "account_nextIndex"]) {
          out.push((await rpc.call(method, [account])).result);
          out.push((await httpRpc(node, method, [account])).result);
        }
        return out;
      };
      const all = async () => Promise.all(f.forms().map(ask)).then((rs) => rs.flat());
      assert.deepEqual(await all(), Array(f.forms().length * 4).fill(0));

      // In the best block, not finalized: counted through the best block's nonce.
      await node.control("/control/faults", { submit_outcome: { outcome: "never_finalize", times: 1 } });
      const first = await watchTx(rpc, await tx(0));
      await rpc.until(() => watchUpdates(rpc, first).includes("inBlock"));
      const state = await node.control("/control/state");
      assert.equal(state.finalized, state.best - 1);
      assert.deepEqual(await all(), Array(f.forms().length * 4).fill(1));

      // Ready in the pool counts; held for a gap does not.
      await node.control("/control/faults", { submit_step_ms: 3000 });
      const ready = await watchTx(rpc, await tx(1));
      await watchTx(rpc, await tx(3));
      await rpc.until(() => watchUpdates(rpc, ready).length === 1);
      assert.deepEqual((await extrinsics(node)).slice(-2).map((e) => e.verdict), ["ready", "held"]);
      assert.deepEqual(await ask(f.forms()[0]), [2, 2, 2, 2]);

      for (const bad of f.bad()) {
        const a = await rpc.call("system_accountNextIndex", [bad]);
        assert.equal(a.error?.code, -32602, JSON.stringify(bad));
        assert.match(a.error.message, /account/);
      }

      const listed = async () => (await rpc.result("rpc_methods")).methods;
      assert.ok((await listed()).includes("system_accountNextIndex") && (await listed()).includes("account_nextIndex"));
      await node.control("/control/faults", { unlisted_methods: ["system_accountNextIndex"] });
      assert.deepEqual((await rpc.call("system_accountNextIndex", [f.forms()[0]])).error, { code: -32601, message: "Method not found" });
      assert.ok(!(await listed()).includes("system_accountNextIndex") && (await listed()).includes("account_nextIndex"));
    }),
  );

test('submit_outcome "lost": ready, then nothing, and the nonce stays unused', () =>
  withApi(world("native"), async ({ node, api, rpc }) => {
    const before = await node.control("/control/state");
    await node.control("/control/faults", { submit_outcome: { outcome: "lost", times: 1 } });
    const bytes = await remark(api);
    const lost = await watchTx(rpc, bytes);
    await rpc.until(() => watchUpdates(rpc, lost).length === 1);
    assert.deepEqual(watchUpdates(rpc, lost), ["ready"]);
    const entry = (await extrinsics(node)).at(-1);
    assert.deepEqual([entry.verdict, entry.block], ["rejected", undefined]);
    assert.match(entry.reason, /lost/);
    assert.equal(await rpc.result("system_accountNextIndex", [alice.address]), 0);

    // Not kept either: the very same bytes are taken again, and applied.
    const again = await watchTx(rpc, bytes);
    await rpc.until(() => watchUpdates(rpc, again).includes("finalized"));
    const after = await node.control("/control/state");
    assert.equal(after.best, before.best + 1);
    assert.deepEqual((await extrinsics(node)).at(-1).block, { number: after.best, hash: after.best_hash });
    assert.equal((await api.query.system.account(alice.address)).nonce.toNumber(), 1);
    assert.deepEqual(watchUpdates(rpc, lost), ["ready"]);
    assert.equal((await node.control("/control/state")).subscriptions.extrinsic, 1, "the lost watch stays open");
  }));

test("restart: connections reset, the pool emptied, the chain kept, back at genesis or another one", async (t) => {
  const cases = [
    { chain: "keep", heads: { best: 5, finalized: 5 }, spec: 101, nonce: 1 },
    { chain: "genesis", heads: { best: 3, finalized: 3 }, spec: 100, nonce: 0 },
    { chain: "other", blocks: 6, heads: { best: 9, finalized: 9 }, spec: 100, nonce: 0 },
  ];
  for (const c of cases)
    await t.test(c.chain, () =>
      withApi(world("native"), async ({ node, api, rpc }) => {
        const genesis = await rpc.result("chain_getBlockHash", [0]);
        const hash3 = await rpc.result("chain_getBlockHash", [3]);
        await send(api, api.tx.system.remark("0x01"), alice);
        const hash4 = await rpc.result("chain_getBlockHash", [4]);
        // Held and ready in the pool when the node dies; the ready one would
        // be in a block two steps after its submission, steps long enough
        // that the restart comes first on a loaded machine.
        const step = 2500;
        await node.control("/control/faults", { submit_step_ms: step });
        const t0 = performance.now();
        const ready = await watchTx(rpc, await remark(api, { nonce: 1 }));
        await watchTx(rpc, await remark(api, { nonce: 3 }));
        await rpc.until(() => watchUpdates(rpc, ready).length === 1);
        await node.control("/control/upgrade", { spec_version: 101 });
        await node.control("/control/storage", { entries: [{ item: "Epoch.CurrentEpoch", value: 9 }], queue: true });
        await node.control("/control/auto", { interval_ms: 60000 });
        const opened = (await node.control("/control/state")).connections_opened;
        const logged = (await node.control("/control/requests")).requests.length;

        // Down long enough that the looks below come within it on a loaded machine.
        const restart = { chain: c.chain, down_ms: 3000, ...(c.blocks ? { blocks: c.blocks } : {}) };
        assert.deepEqual(await node.control("/control/restart", restart), { closed: 2, dropped: 2, ...c.heads });
        assert.equal(await rpc.closed, 1006, "a reset, not a close frame");
        await assert.rejects(connect(node.ws), /503/);
        assert.equal((await httpRpc(node, "system_accountNextIndex", [alice.address])).result, c.nonce);
        const state = await node.control("/control/state");
        assert.deepEqual(
          [state.best, state.finalized, state.spec_version, state.queued_storage, state.auto_interval_ms, state.connections_opened, state.faults],
          [c.heads.best, c.heads.finalized, c.spec, 0, null, opened, { submit_step_ms: step }],
        );
        assert.ok((await node.control("/control/requests")).requests.length > logged);
        const dropped = async () => (await extrinsics(node)).slice(-2).map((e) => [e.verdict, e.reason]);
        assert.deepEqual(await dropped(), Array(2).fill(["rejected", "dropped by a node restart"]));

        // Past the ready one's time and the down time: nothing of the old pool ran.
        await sleep(Math.max(0, t0 + 2 * step + 500 - performance.now()));
        let back = null;
        for (const end = performance.now() + 60000; !back && performance.now() < end; ) {
          back = await connect(node.ws).catch(() => null);
          if (!back) await sleep(20);
        }
        assert.ok(back, "up again after its down time");
        try {
          assert.deepEqual(await node.control("/control/state").then((s) => [s.best, s.finalized]), [c.heads.best, c.heads.finalized]);
          const other = c.chain === "other";
          assert.equal((await back.result("chain_getBlockHash", [0])) === genesis, !other);
          assert.equal((await back.result("chain_getBlockHash", [3])) === hash3, !other);
          const now4 = await back.result("chain_getBlockHash", [4]);
          if (other) assert.ok(now4 !== null && now4 !== hash4);
          else assert.equal(now4, c.chain === "keep" ? hash4 : null);
          assert.equal(await back.result("system_accountNextIndex", [alice.address]), c.nonce);
          assert.equal((await back.result("state_getRuntimeVersion")).specVersion, c.spec);
          assert.deepEqual(await dropped(), Array(2).fill(["rejected", "dropped by a node restart"]));
        } finally {
          await back.close();
        }
      }),
    );
});

test("finality_lag: finality stays behind best until /control/finalize, and a transaction hears finalized then", () =>
  withApi(world("native"), async ({ node, api, rpc }) => {
    await node.control("/control/faults", { finality_lag: 3 });
    const start = await node.control("/control/state");
    const heads = await node.control("/control/blocks", { blocks: [{}, {}, {}, {}, {}] });
    assert.deepEqual([heads.best, heads.finalized], [start.best + 5, start.best + 2]);

    const finalizedHeads = await rpc.result("chain_subscribeFinalizedHeads");
    const announced = () => rpc.notifications.filter((x) => x.params.subscription === finalizedHeads).map((x) => parseInt(x.params.result.number, 16));
    const id = await watchTx(rpc, await remark(api));
    await rpc.until(() => watchUpdates(rpc, id).includes("inBlock"));
    const held = await node.control("/control/state");
    assert.deepEqual([held.best, held.finalized], [start.best + 6, start.best + 3]);
    assert.deepEqual(watchUpdates(rpc, id), ["ready", "broadcast", "inBlock"]);

    // Caught up at once: every block passed is announced, then the transaction hears its block.
    await node.control("/control/finalize", {});
    await rpc.until(() => watchUpdates(rpc, id).includes("finalized"));
    assert.deepEqual(announced(), [start.best + 2, start.best + 3, start.best + 4, start.best + 5, start.best + 6]);
    const entry = (await extrinsics(node)).at(-1);
    assert.deepEqual(rpc.notifications.filter((x) => x.params.subscription === id).at(-1).params.result, { finalized: entry.block.hash });
    await assert.rejects(node.control("/control/faults", { finality_lag: -1 }), /finality_lag/);
  }));

test("restart back: the chain left for another is served again as it was left", () =>
  withNode(world("native"), async (node) => {
    await assert.rejects(node.control("/control/restart", { chain: "back" }), /400 chain "back" needs a chain left/);
    await node.control("/control/blocks", { blocks: [{}, {}] });
    await node.control("/control/blocks", { blocks: [{}], finalize: false });
    const a = await node.control("/control/state");
    await node.control("/control/restart", { chain: "other", blocks: 40 });
    const b = await node.control("/control/state");
    assert.notEqual(b.genesis_hash, a.genesis_hash);
    await node.control("/control/restart", { chain: "back" });
    const again = await node.control("/control/state");
    const kept = (s) => [s.genesis_hash, s.best, s.best_hash, s.finalized, s.finalized_hash];
    assert.deepEqual(kept(again), kept(a), "unfinalized blocks too");
    // And back once more to the chain it left.
    await node.control("/control/restart", { chain: "back" });
    assert.deepEqual(kept(await node.control("/control/state")), kept(b));
  }));
