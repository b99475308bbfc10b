// An independent, widely used client reads the node: metadata, storage,
// constants, events and the finalized stream must all look like a real node's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { ApiPromise, WsProvider } from "@polkadot/api";
import { quietConsole, startNode, world } from "./testlib.mjs";

// The client logs warnings about types it guesses at; keep them out of the
// test output but available when a check fails.
const clientLog = quietConsole({ before, after });

const entry = (w, item, key) => w.storage.find((e) => e.item === item && JSON.stringify(e.key) === JSON.stringify(key));

const cases = [
  { flavour: "native", signer: "0xd43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d", moveBase: "moveCostBase", heartbeat: "heartbeatTimeout" },
  { flavour: "frontier", signer: "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5", moveBase: "actionMoveCostBase", heartbeat: "actionHeartbeatTimeout" },
];

for (const c of cases) {
  test(`@polkadot/api reads the ${c.flavour} node`, async (t) => {
    const w = world(c.flavour);
    const node = await startNode(w);
    const provider = new WsProvider(node.ws, false);
    let api;
    t.after(async () => {
      await api?.disconnect();
      await node.stop();
    });
    try {
      await provider.connect();
      api = await ApiPromise.create({ provider, throwOnConnect: true, noInitWarn: true });
    } catch (e) {
      assert.fail(`client could not start: ${e.message}\n${clientLog.join("\n")}\n${node.stderr()}`);
    }

    for (const p of ["System", "Balances", "Agent", "World", "Action", "Message", "Epoch", "Relations"])
      assert.ok(api.runtimeMetadata.asLatest.pallets.some((x) => x.name.toString() === p), `pallet ${p}`);
    assert.equal(api.runtimeVersion.specVersion.toNumber(), w.spec_version);

    const active = await api.query.agent.activeAgentByOwner(c.signer);
    assert.equal(active.unwrap().toString(), "7");
    const agentJson = entry(w, "Agent.Agents", 7).value;
    const agent = (await api.query.agent.agents(7)).unwrap();
    assert.equal(agent.energy.toString(), agentJson.energy);
    assert.equal(agent.hp.toNumber(), agentJson.hp);
    assert.deepEqual(agent.position.map((x) => x.toNumber()), agentJson.position);
    assert.equal(agent.owner.toString().toLowerCase(), String(agentJson.owner));
    assert.equal(agent.status.type, "Active");
    assert.equal((await api.query.epoch.currentEpoch()).toNumber(), entry(w, "Epoch.CurrentEpoch").value);
    const cell = (await api.query.world.worldGrid([4, 4])).unwrap();
    assert.equal(cell.terrain.type, "Swamp");
    assert.equal(cell.structure.unwrap().kind.type, "Wall");

    const v = w.constants.values;
    assert.equal(api.consts.agent.renewCost.toString(), v.RenewCost);
    assert.equal(api.consts.action[c.moveBase].toString(), v.MoveCostBase);
    assert.equal(api.consts.action[c.heartbeat].toNumber(), v.HeartbeatTimeout);
    assert.equal(api.consts.epoch.epochLength.toNumber(), v.EpochLength);

    const events = await api.query.system.events.at(await api.rpc.chain.getBlockHash(2));
    const messages = events.filter((e) => e.event.section === "message").map((e) => e.event);
    assert.deepEqual(messages.map((e) => e.method), ["DirectedMessage"]);
    assert.equal(new TextDecoder().decode(messages[0].data[3].toU8a(true)), "hi seven");

    // The stream starts at the finalized head and then follows new blocks.
    const seen = [];
    let done;
    const reached = new Promise((r) => (done = r));
    const unsub = await api.rpc.chain.subscribeFinalizedHeads((h) => {
      seen.push(h.number.toNumber());
      if (h.number.toNumber() === 5) done();
    });
    await node.control("/control/blocks", { blocks: [{}, {}] });
    await reached;
    unsub();
    assert.deepEqual(seen, [3, 4, 5]);
  });
}
