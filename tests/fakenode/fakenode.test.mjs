// The node's own control features where a fault is easy to get wrong: gaps in
// the finalized stream, the runtime in force at each block, storage as of a
// block, and injected faults.
import { test } from "node:test";
import assert from "node:assert/strict";
import { decAnyMetadata, unifyMetadata, Twox128 } from "@polkadot-api/substrate-bindings";
import { getLookupFn, getDynamicBuilder } from "@polkadot-api/metadata-builders";
import { startNode, connect, withNode } from "./testlib.mjs";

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
