// The node's own control features where a fault is easy to get wrong: gaps in
// the finalized stream, the runtime in force at each block, storage as of a
// block, and injected faults.
import { test } from "node:test";
import assert from "node:assert/strict";
import { decAnyMetadata, unifyMetadata, Twox128, Blake2256, compact } from "@polkadot-api/substrate-bindings";
import { getLookupFn, getDynamicBuilder } from "@polkadot-api/metadata-builders";
import { connect as netConnect } from "node:net";
import { randomBytes } from "node:crypto";
import { startNode, connect, withNode, world } from "./testlib.mjs";

const decoder = (metadataHex) => {
  const meta = unifyMetadata(decAnyMetadata(metadataHex));
  return { meta, builder: getDynamicBuilder(getLookupFn(meta)) };
};
const prefix = (pallet, item) =>
  "0x" + Buffer.concat([Twox128(Buffer.from(pallet)), Twox128(Buffer.from(item))]).toString("hex");
const number = (n) => parseInt(n.params.result.number, 16);
const broadcast = (sender, content) => ({ pallet: "Message", variant: "BroadcastMessage", fields: { sender, position: [1, 2], content } });

test("finalized stream gaps", async (t) => {
  const cases = [
    {
      name: "blocks added without notification",
      world: {},
      act: (node) => node.control("/control/blocks", { blocks: [{}, { notify: false }, { notify: false }, {}] }),
      seen: [0, 1, 4],
    },
    {
      name: "finalize with skip_notify",
      world: { blocks: [{}, {}, {}], finalized: 1 },
      act: (node) => node.control("/control/finalize", { to: 3, skip_notify: [2] }),
      seen: [1, 3],
    },
    {
      name: "pending blocks finalized after subscribing",
      world: { blocks: [{}, {}, { notify: false }, { notify: false }, {}], finalized: 1, finalize_pending_on_subscribe: 1 },
      act: async () => {},
      seen: [1, 2, 5],
    },
    {
      name: "nothing finalized at start",
      world: { blocks: [{}], finalized: null },
      act: (node) => node.control("/control/finalize", { to: 1 }),
      seen: [0, 1],
    },
  ];
  for (const c of cases)
    await t.test(c.name, () =>
      withNode(c.world, async (node, rpc) => {
        const id = await rpc.result("chain_subscribeFinalizedHeads");
        await c.act(node);
        const last = c.seen.at(-1);
        await rpc.until((ns) => ns.some((n) => number(n) === last));
        assert.deepEqual(rpc.notifications.map(number), c.seen);
        assert.ok(rpc.notifications.every((n) => n.method === "chain_finalizedHead" && n.params.subscription === id));
        // Skipped blocks are still part of the chain.
        const state = await node.control("/control/state");
        for (let i = 1; i <= state.best; i++) {
          const hash = await rpc.result("chain_getBlockHash", [i]);
          const header = await rpc.result("chain_getHeader", [hash]);
          assert.equal(header.parentHash, await rpc.result("chain_getBlockHash", [i - 1]));
        }
        assert.equal(await rpc.result("chain_getFinalizedHead"), state.finalized_hash);
      }),
    );
});

test("runtime in force at each block", () =>
  withNode(
    {
      spec_version: 100,
      blocks: [{ events: [broadcast(1, "old")] }, { events: [broadcast(2, "new")] }],
      upgrades: [{ at: 2, spec_version: 101, pallet_indexes: { Message: 30 } }],
    },
    async (node, rpc) => {
      const versions = await rpc.result("state_subscribeRuntimeVersion");
      for (const [n, spec, messageIndex, sender, content] of [
        [1, 100, 23, 1n, "old"],
        [2, 101, 30, 2n, "new"],
      ]) {
        const hash = await rpc.result("chain_getBlockHash", [n]);
        assert.equal((await rpc.result("state_getRuntimeVersion", [hash])).specVersion, spec);
        // The upgrade's block alone says so in its digest (RuntimeEnvironmentUpdated).
        assert.deepEqual((await rpc.result("chain_getHeader", [hash])).digest.logs, n === 2 ? ["0x08"] : []);
        const { meta, builder } = decoder(await rpc.result("state_getMetadata", [hash]));
        assert.equal(meta.pallets.find((p) => p.name === "Message").index, messageIndex);
        const atVersion = await rpc.result("state_call", ["Metadata_metadata_at_version", "0x0e000000", hash]);
        assert.equal(atVersion.slice(0, 4), "0x01");
        const events = builder.buildStorage("System", "Events");
        const raw = await rpc.result("state_getStorage", [events.keys.enc(), hash]);
        // count, phase ApplyExtrinsic(u32), then the pallet index
        assert.equal(raw.slice(14, 16), messageIndex.toString(16));
        const [record] = events.value.dec(raw);
        assert.equal(record.event.type, "Message");
        assert.equal(record.event.value.value.sender, sender);
        assert.equal(Buffer.from(record.event.value.value.content).toString(), content);
      }
      // Control-made upgrade: announced to subscribers, in force from the next block.
      await node.control("/control/upgrade", { spec_version: 102, pallet_indexes: { Message: 40 } });
      await rpc.until((ns) => ns.some((n) => n.method === "state_runtimeVersion" && n.params.result.specVersion === 102));
      assert.ok(rpc.notifications.every((n) => n.params.subscription === versions));
      assert.equal((await rpc.result("state_getRuntimeVersion")).specVersion, 102);
      assert.deepEqual((await rpc.result("chain_getHeader")).digest.logs, ["0x08"]);
      assert.equal((await rpc.result("state_getRuntimeVersion", [await rpc.result("chain_getBlockHash", [2])])).specVersion, 101);
    },
  ));

test("storage as of a block, and raw events", () =>
  withNode({ storage: [{ item: "Epoch.CurrentEpoch", value: 4 }] }, async (node, rpc) => {
    const key = prefix("Epoch", "CurrentEpoch");
    await node.control("/control/storage", { entries: [{ item: "Epoch.CurrentEpoch", value: 5 }] });
    await node.control("/control/storage", { entries: [{ item: "Epoch.CurrentEpoch", value: null }], queue: true });
    await node.control("/control/blocks", { blocks: [{ events: [{ raw: "0xdeadbeef" }, broadcast(3, "x")] }] });
    const at = async (n) => rpc.result("state_getStorage", [key, await rpc.result("chain_getBlockHash", [n])]);
    assert.deepEqual([await at(0), await at(1), await at(2)], ["0x04000000", "0x05000000", null]);
    const changes = await rpc.result("state_queryStorageAt", [[key], await rpc.result("chain_getBlockHash", [1])]);
    assert.deepEqual(changes[0].changes, [[key, "0x05000000"]]);

    const events = await rpc.result("state_getStorage", [prefix("System", "Events")]);
    assert.ok(events.startsWith("0x08deadbeef"), "count 2, then the raw bytes as given");
    const { builder } = decoder(await rpc.result("state_getMetadata"));
    assert.throws(() => builder.buildStorage("System", "Events").value.dec(events));
  }));

test("state_subscribeStorage: the keys' values at once, then only the changes of each new block", () =>
  withNode({ storage: [{ item: "Epoch.CurrentEpoch", value: 4 }] }, async (node, rpc) => {
    const epoch = prefix("Epoch", "CurrentEpoch");
    const number = prefix("System", "Number");
    const absent = prefix("Epoch", "BeaconEntropy");
    const keyed = await rpc.result("state_subscribeStorage", [[epoch, number, absent]]);
    const every = await rpc.result("state_subscribeStorage", [null]);
    const seen = (id) => rpc.notifications.filter((n) => n.method === "state_storage" && n.params.subscription === id).map((n) => n.params.result);
    await rpc.until(() => seen(keyed).length === 1);
    const hash = (n) => rpc.result("chain_getBlockHash", [n]);
    assert.deepEqual(seen(keyed), [{ block: await hash(0), changes: [[epoch, "0x04000000"], [number, "0x0000000000000000"], [absent, null]] }]);

    await node.control("/control/blocks", { blocks: [{}] });
    await node.control("/control/storage", { entries: [{ item: "Epoch.CurrentEpoch", value: 5 }] });
    await rpc.until(() => seen(keyed).length === 3 && seen(every).length === 2);
    assert.deepEqual(seen(keyed).slice(1), [
      { block: await hash(1), changes: [[number, "0x0100000000000000"]] },
      { block: await hash(2), changes: [[epoch, "0x05000000"], [number, "0x0200000000000000"]] },
    ]);
    // Without keys: every key the block changed, and nothing before the first block.
    const all = seen(every);
    assert.equal(all[0].block, await hash(1));
    assert.ok(all[0].changes.some(([k]) => k === number) && !all[0].changes.some(([k]) => k === epoch));
    assert.ok(all[1].changes.some(([k, v]) => k === epoch && v === "0x05000000"));

    assert.equal(await rpc.result("state_unsubscribeStorage", [keyed]), true);
    assert.equal(await rpc.result("state_unsubscribeStorage", [keyed]), false);
    await node.control("/control/blocks", { blocks: [{}] });
    await rpc.until(() => seen(every).length === 3);
    assert.equal(seen(keyed).length, 3);
    assert.deepEqual((await node.control("/control/state")).subscriptions.storage, 1);
  }));

test("injected faults", async (t) => {
  const agents = prefix("Agent", "Agents");
  const epoch = prefix("Epoch", "CurrentEpoch");
  const storageCases = [
    { fault: ["Agent.Agents"], fails: [agents], works: [epoch] },
    { fault: "*", fails: [agents, epoch], works: [] },
  ];
  for (const c of storageCases)
    await t.test(`storage fault ${JSON.stringify(c.fault)}`, () =>
      withNode({}, async (node, rpc) => {
        await node.control("/control/faults", { storage: c.fault, storage_error: { code: 4003, message: "boom" } });
        for (const k of c.fails) {
          assert.deepEqual((await rpc.call("state_getStorage", [k + "00"])).error, { code: 4003, message: "boom" });
          assert.equal((await rpc.call("state_queryStorageAt", [[epoch, k]])).error?.message, "boom");
        }
        for (const k of c.works) assert.ok(!("error" in (await rpc.call("state_getStorage", [k]))));
        await node.control("/control/faults/clear", {});
        for (const k of c.fails) assert.ok(!("error" in (await rpc.call("state_getStorage", [k]))));
      }),
    );

  await t.test("storage fault at one block", () =>
    withNode({ blocks: [{}] }, async (node, rpc) => {
      await node.control("/control/faults", { storage: [{ item: "Epoch.CurrentEpoch", block: 1 }] });
      const genesis = (await rpc.call("chain_getBlockHash", [0])).result;
      assert.ok("error" in (await rpc.call("state_getStorage", [epoch])), "block 1 (best) fails");
      assert.ok(!("error" in (await rpc.call("state_getStorage", [epoch, genesis]))), "block 0 answers");
      assert.ok(!("error" in (await rpc.call("state_getStorage", [agents + "00"]))), "other items answer");
    }),
  );

  await t.test("method fault, refused subscription, disconnect", () =>
    withNode({}, async (node, rpc) => {
      await node.control("/control/faults", {
        methods: { chain_getHeader: { code: -32000, message: "no header", times: 1 } },
        refuse_finalized_subscriptions: 1,
      });
      assert.equal((await rpc.call("chain_getHeader")).error.message, "no header");
      assert.equal((await rpc.call("chain_getHeader")).result.number, "0x0");
      assert.ok((await rpc.call("chain_subscribeFinalizedHeads")).error);
      assert.equal(typeof (await rpc.result("chain_subscribeFinalizedHeads")), "string");
      const log = (await node.control("/control/requests")).requests.map((r) => r.method);
      assert.deepEqual(log, ["chain_getHeader", "chain_getHeader", "chain_subscribeFinalizedHeads", "chain_subscribeFinalizedHeads"]);
      assert.deepEqual(await node.control("/control/disconnect", {}), { closed: 1 });
      assert.equal(await rpc.closed, 1001);
    }),
  );

  await t.test("eth over HTTP, normal and faulted", () =>
    withNode({ flavour: "frontier", eth_balances: { "0x8E3D9ABECD56A718E1511C91E59E5453A1F6EDC5": "1000000000000000000" } }, async (node) => {
      const ask = () =>
        fetch(node.http, {
          method: "POST",
          body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_getBalance", params: ["0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5", "latest"] }),
        });
      assert.equal((await (await ask()).json()).result, "0xde0b6b3a7640000");
      await node.control("/control/faults", { eth_http: { status: 503, body: "down" } });
      const r = await ask();
      assert.deepEqual([r.status, await r.text()], [503, "down"]);
    }),
  );
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The answer, or "none" when it has not come within ms.
const within = (ms, promise) => Promise.race([promise, sleep(ms).then(() => "none")]);

test("latency_ms per method", async (t) => {
  // Far apart, so that a loaded machine cannot make a fast answer look held.
  const held = 1000;
  const cases = [
    { fault: held, slow: ["state_getStorage", "state_queryStorageAt"], fast: [] },
    { fault: { state_getStorage: held }, slow: ["state_getStorage"], fast: ["state_queryStorageAt", "system_chain"] },
    { fault: { "*": held, state_getStorage: 0 }, slow: ["state_queryStorageAt", "system_chain"], fast: ["state_getStorage"] },
  ];
  const key = prefix("System", "Events");
  const params = { state_getStorage: [key], state_queryStorageAt: [[key]], system_chain: [] };
  for (const c of cases)
    await t.test(JSON.stringify(c.fault), () =>
      withNode({}, async (node, rpc) => {
        await node.control("/control/faults", { latency_ms: c.fault });
        const timed = async (method) => {
          const t0 = performance.now();
          const a = await rpc.call(method, params[method]);
          assert.ok("result" in a, method);
          return performance.now() - t0;
        };
        for (const m of c.slow) assert.ok((await timed(m)) >= held - 20, `${m} waits`);
        for (const m of c.fast) assert.ok((await timed(m)) < held * 0.8, `${m} does not wait`);
      }),
    );
});

test("drop_finalized_heads: blocks are finalized without notifications, and a new subscription learns the head", () =>
  withNode({}, async (node, rpc) => {
    const seen = (id) => rpc.notifications.filter((n) => n.params.subscription === id).map(number);
    await node.control("/control/faults", { drop_finalized_heads: true });
    const early = await rpc.result("chain_subscribeFinalizedHeads");
    await node.control("/control/blocks", { blocks: [{}, {}] });
    // Notifications of those blocks would have come before this answer.
    assert.equal(await rpc.result("chain_getFinalizedHead"), await rpc.result("chain_getBlockHash", [2]));
    assert.equal((await rpc.result("chain_getHeader", [await rpc.result("chain_getBlockHash", [1])])).number, "0x1");
    const late = await rpc.result("chain_subscribeFinalizedHeads");
    await rpc.until(() => seen(late).length === 1);
    assert.deepEqual([seen(early), seen(late)], [[0], [2]]);

    await node.control("/control/faults", { drop_finalized_heads: null });
    await node.control("/control/blocks", { blocks: [{}] });
    await rpc.until(() => seen(early).length === 2 && seen(late).length === 2);
    assert.deepEqual([seen(early), seen(late)], [[0, 3], [2, 3]]);
  }));

test("sealed_headers: headers from a block on carry a seal that the node's block hash leaves out", () =>
  withNode({}, async (node, rpc) => {
    // The hash a client makes of a header as it was given: BLAKE2b-256 of its SCALE form.
    const hashOf = (h) =>
      "0x" +
      Buffer.from(
        Blake2256(
          Buffer.concat([
            Buffer.from(h.parentHash.slice(2), "hex"),
            compact.enc(parseInt(h.number, 16)),
            Buffer.from(h.stateRoot.slice(2), "hex"),
            Buffer.from(h.extrinsicsRoot.slice(2), "hex"),
            compact.enc(h.digest.logs.length),
            ...h.digest.logs.map((l) => Buffer.from(l.slice(2), "hex")),
          ]),
        ),
      ).toString("hex");
    await rpc.result("chain_subscribeFinalizedHeads");
    const from = (await node.control("/control/state")).best + 2;
    await node.control("/control/faults", { sealed_headers: { from } });
    await node.control("/control/blocks", { blocks: [{}, {}, {}] });
    await rpc.until((ns) => ns.some((n) => number(n) === from + 1));
    for (let n = from - 1; n <= from + 1; n++) {
      const hash = await rpc.result("chain_getBlockHash", [n]);
      const header = await rpc.result("chain_getHeader", [hash]);
      const sealed = n >= from;
      assert.deepEqual(header, rpc.notifications.find((x) => number(x) === n).params.result, `block ${n} as announced`);
      assert.equal(header.digest.logs.length, sealed ? 1 : 0, `block ${n}`);
      if (sealed) assert.match(header.digest.logs[0], /^0x0566616b6580[0-9a-f]{64}$/);
      assert.equal(hashOf(header) === hash, !sealed, `block ${n}`);
      assert.equal(hashOf({ ...header, digest: { logs: [] } }), hash, `block ${n}`);
      // The node knows no block at the hash a client makes of a sealed header.
      const read = await rpc.call("state_getRuntimeVersion", [hashOf(header)]);
      assert.equal(read.error?.code, sealed ? 4003 : undefined, `block ${n}`);
      if (sealed) assert.match(read.error.message, /UnknownBlock/);
      if (n > from - 1) assert.equal(header.parentHash, await rpc.result("chain_getBlockHash", [n - 1]));
    }
    await node.control("/control/faults", { sealed_headers: null });
    const [after] = (await node.control("/control/blocks", { blocks: [{}] })).blocks;
    assert.deepEqual((await rpc.result("chain_getHeader", [after.hash])).digest.logs, []);
  }));

test("wrong_block_queries: state_queryStorageAt names another block, with no changes", () =>
  withNode({ blocks: [{}, {}] }, async (node, rpc) => {
    const key = prefix("System", "Number");
    const hash = (n) => rpc.result("chain_getBlockHash", [n]);
    await node.control("/control/faults", { wrong_block_queries: true });
    for (const [asked, named] of [[2, 1], [1, 0], [0, 1], [null, 1]]) {
      const got = await rpc.result("state_queryStorageAt", asked === null ? [[key]] : [[key], await hash(asked)]);
      assert.deepEqual(got, [{ block: await hash(named), changes: [] }], `asked ${asked}`);
    }
    await node.control("/control/faults", { wrong_block_queries: { times: 1 } });
    const at2 = [[key], await hash(2)];
    assert.deepEqual(await rpc.result("state_queryStorageAt", at2), [{ block: await hash(1), changes: [] }]);
    assert.deepEqual(await rpc.result("state_queryStorageAt", at2), [{ block: await hash(2), changes: [[key, "0x0200000000000000"]] }]);
  }));

test("partial_queries: state_queryStorageAt leaves the last key asked out", () =>
  withNode({ blocks: [{}] }, async (node, rpc) => {
    const keys = [prefix("System", "Number"), prefix("System", "Events")];
    const at = await rpc.result("chain_getBlockHash", [1]);
    const whole = await rpc.result("state_queryStorageAt", [keys, at]);
    assert.equal(whole[0].changes.length, 2);
    await node.control("/control/faults", { partial_queries: { times: 1 } });
    assert.deepEqual(await rpc.result("state_queryStorageAt", [keys, at]), [{ block: at, changes: whole[0].changes.slice(0, 1) }]);
    assert.deepEqual(await rpc.result("state_queryStorageAt", [keys, at]), whole);
  }));

test("metadata fault spoils the metadata of one runtime", async (t) => {
  const cases = [
    { fault: { mode: "truncated", spec_version: 101 }, spoilt: [101], spoil: (b) => b.subarray(0, Math.floor(b.length / 2)) },
    { fault: { mode: "version", spec_version: 101 }, spoilt: [101], spoil: (b) => Buffer.concat([b.subarray(0, 4), Buffer.of(13), b.subarray(5)]) },
    { fault: { mode: "version" }, spoilt: [100, 101], spoil: (b) => Buffer.concat([b.subarray(0, 4), Buffer.of(13), b.subarray(5)]) },
  ];
  const bytes = (hex) => Buffer.from(hex.slice(2), "hex");
  const vec = (b) => Buffer.concat([compact.enc(b.length), b]);
  const hex = (b) => "0x" + b.toString("hex");
  for (const c of cases)
    await t.test(JSON.stringify(c.fault), () =>
      withNode({ blocks: [{}] }, async (node, rpc) => {
        await node.control("/control/upgrade", { spec_version: 101, omit_pallets: ["Relations"] });
        const blocks = { 100: await rpc.result("chain_getBlockHash", [1]), 101: await rpc.result("chain_getBlockHash", [2]) };
        const reads = async (hash) => ({
          metadata: bytes(await rpc.result("state_getMetadata", [hash])),
          call: bytes(await rpc.result("state_call", ["Metadata_metadata", "0x", hash])),
          atVersion: bytes(await rpc.result("state_call", ["Metadata_metadata_at_version", "0x0e000000", hash])),
        });
        const honest = { 100: await reads(blocks[100]), 101: await reads(blocks[101]) };
        assert.equal(honest[100].metadata.subarray(0, 5).toString("hex"), "6d6574610e");
        assert.notDeepEqual(honest[100].metadata, honest[101].metadata);

        await node.control("/control/faults", { metadata: c.fault });
        for (const v of [100, 101]) {
          const got = await reads(blocks[v]);
          if (!c.spoilt.includes(v)) {
            assert.deepEqual(got, honest[v], `${v} stays honest`);
            decoder(hex(got.metadata));
            continue;
          }
          const want = c.spoil(honest[v].metadata);
          assert.notDeepEqual(want, honest[v].metadata);
          assert.deepEqual(got, { metadata: want, call: vec(want), atVersion: Buffer.concat([Buffer.of(1), vec(want)]) }, `${v} spoilt`);
          assert.throws(() => decoder(hex(got.metadata)));
        }
        await node.control("/control/faults", { metadata: null });
        for (const v of [100, 101]) assert.deepEqual(await reads(blocks[v]), honest[v]);
      }),
    );
});

// A WebSocket client on a bare TCP socket, to see every byte the node writes.
async function rawWs(port) {
  const sock = netConnect(port, "127.0.0.1");
  let got = Buffer.alloc(0);
  sock.on("data", (d) => (got = Buffer.concat([got, d])));
  sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  while (got.indexOf("\r\n\r\n") < 0) await sleep(5);
  const end = got.indexOf("\r\n\r\n") + 4;
  assert.match(got.subarray(0, end).toString(), /^HTTP\/1\.1 101 /);
  // Client frames are masked; a zero mask leaves the payload as it is.
  const frame = (opcode, payload) => sock.write(Buffer.concat([Buffer.of(0x80 | opcode, 0x80 | payload.length, 0, 0, 0, 0), payload]));
  return {
    after: () => got.subarray(end),
    ping: () => frame(0x9, Buffer.from("hi")),
    send: (obj) => frame(0x1, Buffer.from(JSON.stringify(obj))),
    destroy: () => sock.destroy(),
  };
}

test("silence: open connections hang, new ones are served", async (t) => {
  const request = { jsonrpc: "2.0", id: 1, method: "system_chain", params: [] };
  for (const mode of ["pause", "half_frame"])
    await t.test(mode, async () => {
      const node = await startNode({ flavour: "native" });
      const clients = [];
      try {
        const rpc = await connect(node.ws);
        clients.push(rpc);
        const raw = await rawWs(node.port);
        raw.send(request);
        while (raw.after().length === 0) await sleep(5);
        const before = raw.after().length;
        await rpc.result("chain_subscribeNewHeads");
        await rpc.until((ns) => ns.length === 1);

        assert.deepEqual(await node.control("/control/silence", mode === "pause" ? {} : { mode }), { silenced: 2 });
        const pong = new Promise((r) => rpc.ws.once("pong", () => r("pong")));
        rpc.ws.ping();
        raw.ping();
        raw.send(request);
        const answer = rpc.call("system_chain");
        await node.control("/control/blocks", { blocks: [{}] });
        assert.equal(await within(500, Promise.race([pong, answer, rpc.until((ns) => ns.length > 1)])), "none");
        const written = raw.after().subarray(before);
        if (mode === "pause") assert.equal(written.length, 0);
        else {
          // A text frame announcing more payload than ever comes.
          assert.deepEqual([written[0], written[1]], [0x81, 126]);
          assert.ok(written.readUInt16BE(2) > written.length - 4);
          assert.ok(written.length > 4 && written[4] === "{".charCodeAt(0));
        }

        const fresh = await connect(node.ws);
        clients.push(fresh);
        assert.equal(await fresh.result("system_chain"), "Fake Game Chain");
        const freshPong = new Promise((r) => fresh.ws.once("pong", () => r("pong")));
        fresh.ws.ping();
        assert.equal(await within(10000, freshPong), "pong");
        const state = await node.control("/control/state");
        assert.deepEqual([state.connections, state.silent_connections], [3, 2]);
        assert.equal(await within(0, rpc.closed), "none", "the node keeps the TCP connection");

        raw.destroy();
        await rpc.terminate();
        while ((await node.control("/control/state")).silent_connections > 0) await sleep(10);
        assert.equal((await node.control("/control/state")).connections, 1);
      } finally {
        for (const c of clients) await c.terminate();
        await node.stop();
      }
    });
});

test("close_after_answers: each connection ends after its N-th answer", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    await node.control("/control/faults", { close_after_answers: 2 });
    for (let i = 0; i < 2; i++) {
      const rpc = await connect(node.ws);
      assert.equal(await rpc.result("system_chain"), "Fake Game Chain");
      assert.equal(await rpc.result("system_name"), "fakenode");
      assert.equal(await within(10000, rpc.closed), 1008);
    }
    await node.control("/control/faults", { close_after_answers: null });
    const rpc = await connect(node.ws);
    for (let i = 0; i < 3; i++) assert.equal(await rpc.result("system_name"), "fakenode");
    await rpc.close();
    await assert.rejects(node.control("/control/faults", { close_after_answers: 0 }), /positive count/);
  } finally {
    await node.stop();
  }
});

test("swallow_requests: no answer and no notification, pings still answered", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    const rpc = await connect(node.ws);
    await rpc.result("chain_subscribeNewHeads");
    await rpc.until((ns) => ns.length === 1);
    await node.control("/control/faults", { swallow_requests: true });
    const held = rpc.call("system_chain");
    const fresh = await connect(node.ws);
    const heldOnFresh = fresh.call("system_name");
    await node.control("/control/blocks", { blocks: [{}] });
    assert.equal(await within(500, Promise.race([held, heldOnFresh, rpc.until((ns) => ns.length > 1)])), "none");
    for (const c of [rpc, fresh]) {
      const pong = new Promise((r) => c.ws.once("pong", () => r("pong")));
      c.ws.ping();
      assert.equal(await within(2000, pong), "pong");
    }
    const log = (await node.control("/control/requests")).requests.filter((r) => r.swallowed);
    assert.deepEqual(log.map((r) => r.method), ["system_chain", "system_name"]);

    await node.control("/control/faults", { swallow_requests: null });
    assert.equal(await rpc.result("system_name"), "fakenode");
    await node.control("/control/blocks", { blocks: [{}] });
    await rpc.until((ns) => ns.length > 1);
    assert.equal(await within(200, Promise.race([held, heldOnFresh])), "none", "what was swallowed stays unanswered");
    await assert.rejects(node.control("/control/faults", { swallow_requests: 1 }), /true or false/);
    await rpc.close();
    await fresh.close();
  } finally {
    await node.stop();
  }
});

test("swallow_requests {notifications: true}: no answer, while heads go on; latency_ms holds answers only", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    const rpc = await connect(node.ws);
    await rpc.result("chain_subscribeFinalizedHeads");
    await rpc.until((ns) => ns.length === 1);
    await node.control("/control/faults", { latency_ms: 60000 });
    await node.control("/control/blocks", { blocks: [{}] });
    assert.equal(await within(2000, rpc.until((ns) => ns.length === 2).then(() => "head")), "head");
    await node.control("/control/faults", { latency_ms: null, swallow_requests: { notifications: true } });
    const held = rpc.call("system_name");
    await node.control("/control/blocks", { blocks: [{}] });
    assert.equal(await within(2000, rpc.until((ns) => ns.length === 3).then(() => "head")), "head");
    assert.equal(await within(300, held), "none");
    const log = (await node.control("/control/requests")).requests.filter((r) => r.swallowed);
    assert.deepEqual(log.map((r) => r.method), ["system_name"]);
    await assert.rejects(node.control("/control/faults", { swallow_requests: { notifications: 1 } }), /notifications/);
    await rpc.close();
  } finally {
    await node.stop();
  }
});

test("hang_upgrade: upgrades taken in and never answered, open connections served", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    const rpc = await connect(node.ws);
    await node.control("/control/faults", { hang_upgrade: true });
    const hung = connect(node.ws).then(() => "open", () => "failed");
    assert.equal(await within(1000, hung), "none");
    assert.equal(await rpc.result("system_name"), "fakenode");
    assert.equal((await node.control("/control/state")).hung_upgrades, 1);
    await node.control("/control/faults", { hang_upgrade: null });
    const fresh = await connect(node.ws);
    assert.equal(await fresh.result("system_name"), "fakenode");
    await assert.rejects(node.control("/control/faults", { hang_upgrade: 1 }), /true or false/);
    await fresh.close();
    await rpc.close();
  } finally {
    await node.stop();
  }
});

test("decline_upgrade: new upgrades answered with the status, open connections served", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    const rpc = await connect(node.ws);
    for (const status of [502, 504]) {
      await node.control("/control/faults", { decline_upgrade: status });
      await assert.rejects(connect(node.ws), new RegExp(String(status)));
    }
    assert.equal(await rpc.result("system_name"), "fakenode");
    assert.equal((await node.control("/control/state")).declined_upgrades, 2);
    await node.control("/control/faults", { decline_upgrade: null });
    const fresh = await connect(node.ws);
    assert.equal(await fresh.result("system_name"), "fakenode");
    for (const bad of [true, 200, 600, "502"]) {
      await assert.rejects(node.control("/control/faults", { decline_upgrade: bad }), /from 400 to 599/);
    }
    await fresh.close();
    await rpc.close();
  } finally {
    await node.stop();
  }
});

test("hold_request: the next requests of a method wait, the others do not", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    const rpc = await connect(node.ws);
    await node.control("/control/faults", { hold_request: { ms: 1500, method: "system_chain", times: 1 } });
    const started = performance.now();
    const held = rpc.result("system_chain").then(() => performance.now() - started);
    assert.equal(await rpc.result("system_name"), "fakenode");
    assert.ok(performance.now() - started < 1000);
    assert.ok((await held) >= 1490);
    const again = performance.now();
    await rpc.result("system_chain");
    assert.ok(performance.now() - again < 1000, "used up");
    await assert.rejects(node.control("/control/faults", { hold_request: { method: "system_chain" } }), /needs \{ms/);
    await rpc.close();
  } finally {
    await node.stop();
  }
});

test("best_header_ms: the best header late or never, other headers as usual", async () => {
  const node = await startNode(world("native"));
  try {
    const rpc = await connect(node.ws);
    const hash = await rpc.result("chain_getBlockHash", [1]);
    await node.control("/control/faults", { best_header_ms: "never" });
    const pending = rpc.result("chain_getHeader");
    assert.equal((await rpc.result("chain_getHeader", [hash])).number, "0x1");
    assert.equal(await Promise.race([pending.then(() => "answered"), new Promise((r) => setTimeout(r, 300, "pending"))]), "pending");
    await node.control("/control/faults", { best_header_ms: 200 });
    const started = performance.now();
    assert.equal((await rpc.result("chain_getHeader")).number, "0x3");
    assert.ok(performance.now() - started >= 190);
    await assert.rejects(node.control("/control/faults", { best_header_ms: "soon" }), /milliseconds or "never"/);
    await rpc.close();
  } finally {
    await node.stop();
  }
});

test("flap: up and down in turn on the same port, every connection reset as it goes down", async () => {
  const node = await startNode({ flavour: "native" });
  try {
    await assert.rejects(node.control("/control/faults", { flap: { up_ms: 0, down_ms: 100 } }), /positive/);
    // Phases long enough that each look below falls in the one it means, also
    // on a loaded machine.
    const flap = { up_ms: 1500, down_ms: 1500 };
    // Timed from before the ask: the node's cycle begins before its answer
    // comes back, which a loaded machine can delay past the margin.
    const set = performance.now();
    await node.control("/control/faults", { flap });
    const rpc = await connect(node.ws);
    assert.equal(await rpc.result("system_name"), "fakenode");
    assert.equal(await within(10000, rpc.closed), 1006);
    const down = performance.now() - set;
    assert.ok(down >= flap.up_ms - 10, `reset after ${down} ms`);
    await assert.rejects(connect(node.ws), /503/);
    // Up again on the next cycle.
    let again = null;
    for (const end = performance.now() + 60000; !again && performance.now() < end; ) {
      again = await connect(node.ws).catch(() => null);
      if (!again) await sleep(20);
    }
    assert.ok(again, "up again");
    assert.equal(await again.result("system_name"), "fakenode");
    assert.equal(await within(10000, again.closed), 1006);
    await node.control("/control/faults", { flap: null });
    const steady = await connect(node.ws);
    await sleep(1000);
    assert.equal(await steady.result("system_name"), "fakenode");
    await steady.close();
  } finally {
    await node.stop();
  }
});
