// The standard clients as oracles. On a world with `standard_clients`, both
// @polkadot/api and polkadot-api run on their defaults: they check block
// hashes against headers, follow all heads, watch storage and sign with what
// the node serves. Then they judge the gateway binary (VORN_GATEWAY_BIN, set by
// CTest): a snapshot's agent fields against the node's storage at the
// snapshot's block, and a move sent through the gateway against the bytes the
// node received.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { ApiPromise, WsProvider, Keyring } from "@polkadot/api";
import { cryptoWaitReady, keyExtractSuri, keyFromPath, mnemonicToMiniSecret, secp256k1PairFromSeed } from "@polkadot/util-crypto";
import { createClient } from "polkadot-api";
import { getWsProvider } from "polkadot-api/ws";
import { getTxCreator } from "polkadot-api/tx-creator";
import { quietConsole, startNode, world } from "./testlib.mjs";

const clientLog = quietConsole({ before, after });
const DEV = "bottom drive obey lake curtain smoke basket hold race lonely fit walk";
let pairs;
before(async () => {
  await cryptoWaitReady();
  const { path } = keyExtractSuri(`${DEV}//Morva`);
  pairs = {
    native: new Keyring({ type: "sr25519" }).addFromUri("//Alice"),
    frontier: new Keyring({ type: "ethereum" }).addFromSeed(keyFromPath(secp256k1PairFromSeed(mnemonicToMiniSecret(DEV)), path, "ecdsa").secretKey),
  };
});

const flavours = [
  { flavour: "native", move: "r#move", signerUri: "//Alice", signingType: "Sr25519", publicKey: (p) => p.publicKey, account: (p) => "0x" + Buffer.from(p.publicKey).toString("hex") },
  { flavour: "frontier", move: "move", signerUri: "//Morva", signingType: "Ecdsa", publicKey: (p) => p.addressRaw, account: (p) => p.address.toLowerCase() },
];
const oracleWorld = (flavour) => world(flavour, { standard_clients: true });
const extrinsics = async (node) => (await node.control("/control/extrinsics")).extrinsics;

async function withApi(node, body) {
  const provider = new WsProvider(node.ws, false);
  let api;
  try {
    await provider.connect();
    api = await ApiPromise.create({ provider, throwOnConnect: true, noInitWarn: true });
    await body(api);
  } catch (e) {
    e.message += `\n${clientLog.join("\n")}\n${node.stderr()}`;
    throw e;
  } finally {
    await api?.disconnect();
  }
}

async function withPapi(node, body) {
  const client = createClient(getWsProvider(node.ws, { websocketClass: WebSocket }));
  try {
    await body(client, client.getUnsafeApi());
  } catch (e) {
    e.message += `\n${clientLog.join("\n")}\n${node.stderr()}`;
    throw e;
  } finally {
    client.destroy();
  }
}

// Resolves with the first value `pred` accepts of what `subscribe(cb)` hands on.
function first(subscribe, pred) {
  let unsub;
  const got = new Promise((resolve) => {
    unsub = subscribe((v) => {
      if (pred(v)) resolve(v);
    });
  });
  return { got, unsub: async () => (await unsub)() };
}

// The client hashes each header itself, with its own BLAKE2b.
test("without standard_clients too, block hashes are those of their headers", async () => {
  const node = await startNode(world("native", { upgrades: [{ at: 2, spec_version: 101 }] }));
  try {
    await withApi(node, async (api) => {
      for (const n of [0, 1, 2, 3]) {
        const hash = (await api.rpc.chain.getBlockHash(n)).toHex();
        const header = await api.rpc.chain.getHeader(hash);
        assert.equal(header.hash.toHex(), hash, `block ${n}`);
      }
    });
  } finally {
    await node.stop();
  }
});

for (const f of flavours) {
  test(`${f.flavour}: @polkadot/api follows every head, watches storage and signs on its defaults`, async () => {
    const node = await startNode(oracleWorld(f.flavour));
    try {
      await withApi(node, async (api) => {
        const pair = pairs[f.flavour];
        // The client hashes each header itself; the node's hashes must be those.
        for (let n = 0; n <= 3; n++) {
          const hash = (await api.rpc.chain.getBlockHash(n)).toHex();
          assert.equal((await api.rpc.chain.getHeader(hash)).hash.toHex(), hash, `block ${n}`);
        }

        const heads = [];
        const allHeads = first((cb) => api.rpc.chain.subscribeAllHeads((h) => cb(heads.push(h.number.toNumber()))), () => heads.includes(4));
        // query with a callback is state_subscribeStorage underneath.
        const moved = first((cb) => api.query.agent.agents(7, cb), (a) => a.isSome && a.unwrap().position[0].toNumber() === 4);

        const result = await new Promise((resolve, reject) => {
          api.tx.action[f.move](7, "East").signAndSend(pair, (r) => {
            if (r.status.isFinalized) resolve(r);
            else if (r.isError) reject(new Error(`status ${r.status.type}`));
          }).catch(reject);
        });
        assert.deepEqual(result.events.map((e) => `${e.event.section}.${e.event.method}`), ["action.Moved", "system.ExtrinsicSuccess"]);
        const agent = await moved.got;
        assert.deepEqual(agent.unwrap().position.toJSON(), [4, 4]);
        await allHeads.got;
        assert.deepEqual(heads, [3, 4]);
        await moved.unsub();
        await allHeads.unsub();

        const [entry] = await extrinsics(node);
        assert.equal(entry.verdict, "applied");
        assert.equal(entry.signer, f.account(pair));
        // The era's birth is the block the client named by the hash it computed.
        assert.equal(entry.era.birth_hash, (await api.rpc.chain.getBlockHash(entry.era.birth_block)).toHex());
        assert.equal(entry.block.hash, result.status.asFinalized.toHex());
      });
    } finally {
      await node.stop();
    }
  });

  test(`${f.flavour}: polkadot-api reads and submits`, async () => {
    const w = oracleWorld(f.flavour);
    const node = await startNode(w);
    try {
      await withPapi(node, async (client, api) => {
        const pair = pairs[f.flavour];
        const state = await node.control("/control/state");
        const finalized = await client.getFinalizedBlock();
        assert.deepEqual([finalized.number, finalized.hash], [state.finalized, state.finalized_hash]);
        assert.equal(await client.getChainSpecData().then((d) => d.genesisHash), state.genesis_hash);

        const want = w.storage.find((e) => e.item === "Agent.Agents" && e.key === 7).value;
        const agent = await api.query.Agent.Agents.getValue(7n);
        assert.equal(agent.energy.toString(), want.energy);
        assert.equal(agent.hp, want.hp);
        assert.deepEqual(agent.position, want.position);
        assert.equal(agent.status.type, "Active");
        assert.equal(await api.query.Epoch.CurrentEpoch.getValue(), w.storage.find((e) => e.item === "Epoch.CurrentEpoch").value);

        const signer = getTxCreator(f.publicKey(pair), f.signingType, (bytes) => pair.sign(bytes));
        const tx = api.tx.Action[f.move]({ agent_id: 7n, direction: { type: "East", value: undefined } });
        const r = await tx.createAndSubmit(signer);
        assert.equal(r.ok, true);
        assert.deepEqual(r.events.map((e) => `${e.type}.${e.value.type}`), ["Action.Moved", "System.ExtrinsicSuccess"]);
        assert.deepEqual((await api.query.Agent.Agents.getValue(7n, { at: r.block.hash })).position, [4, 4]);

        const [entry] = await extrinsics(node);
        assert.equal(entry.verdict, "applied");
        assert.equal(entry.hash, r.txHash);
        assert.deepEqual(entry.block, { number: r.block.number, hash: r.block.hash });
        assert.deepEqual(entry.call, { pallet: "Action", name: f.move, args: { agent_id: "7", direction: "East" } });

        // The client asks the runtime to validate before it broadcasts: the
        // same bytes again are stale, and never reach the pool.
        await assert.rejects(client.submit(Uint8Array.from(Buffer.from(entry.bytes.slice(2), "hex"))), (e) => {
          assert.match(JSON.stringify(e.error ?? e.message), /Stale/);
          return true;
        });
        assert.equal((await extrinsics(node)).length, 1);
      });
    } finally {
      await node.stop();
    }
  });
}

test("polkadot-api follows a runtime upgrade by its digest and signs with the new version", async () => {
  const node = await startNode(oracleWorld("native"));
  try {
    await withPapi(node, async (client, api) => {
      assert.equal((await api.constants.System.Version()).spec_version, 100);
      const up = await node.control("/control/upgrade", { spec_version: 101 });
      // The stream replays its latest block during subscribe(), so the block
      // may be handed on before `sub` is assigned.
      let sub;
      const block = await new Promise((resolve) => {
        sub = client.finalizedBlock$.subscribe((b) => {
          if (b.number >= up.block.number) resolve(b);
        });
      });
      sub.unsubscribe();
      assert.deepEqual([block.hash, block.hasNewRuntime], [up.block.hash, true]);
      assert.equal((await api.constants.System.Version({ at: block.hash })).spec_version, 101);

      const pair = pairs.native;
      const signer = getTxCreator(pair.publicKey, "Sr25519", (bytes) => pair.sign(bytes));
      const r = await api.tx.Action["r#move"]({ agent_id: 7n, direction: { type: "East", value: undefined } }).createAndSubmit(signer);
      assert.equal(r.ok, true);
      const [entry] = await extrinsics(node);
      // The node checks the signature against spec version 101.
      assert.deepEqual([entry.verdict, entry.signature_valid], ["applied", true]);
    });
  } finally {
    await node.stop();
  }
});

// --- the gateway, judged by both clients -------------------------------------------

const gatewayBin = process.env.VORN_GATEWAY_BIN;

async function startGateway(f, node) {
  const dir = mkdtempSync(join(tmpdir(), "oracle-gateway-"));
  const env = { PATH: process.env.PATH, HOME: dir, NO_COLOR: "1", VORN_SIGNER_URI: f.signerUri };
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];
  const child = spawn(gatewayBin, ["--chain-backend", "rpc", "--runtime-mode", f.flavour, "--ws-url", node.ws, "--bind", "127.0.0.1:0"], {
    cwd: dir,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  // The gateway names the port it picked in its listen line. The limit is
  // for a gateway that never listens: a sanitizer build starting beside
  // others can take most of a minute.
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the gateway did not listen in time:\n${out}`));
    }, 120000);
    const check = () => {
      const m = / event=standalone\.listen target=\S*:(\d+)( |$)/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on("data", check);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the gateway exited ${code}:\n${out}`));
    });
    check();
  });
  child.removeAllListeners("exit");
  const base = `http://127.0.0.1:${port}`;
  return {
    get: async (path) => JSON.parse(await (await fetch(base + path)).text()),
    post: async (path, body) => {
      const res = await fetch(base + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
      return { status: res.status, body: JSON.parse(await res.text()) };
    },
    log: () => out,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The snapshot's agent fields as the chain holds them at `hash`, read by
// @polkadot/api; owners in the snapshot's form (the record account as text).
async function agentFieldsByApi(api, hash, id) {
  const at = await api.at(hash);
  const a = (await at.query.agent.agents(id)).unwrap();
  const [x, y] = a.position.map((v) => v.toNumber());
  const cell = (await at.query.world.worldGrid([x, y])).unwrap();
  return {
    owner: a.owner.toString().toLowerCase(),
    hp: a.hp.toNumber(),
    hp_max: a.hpMax.toNumber(),
    native_balance: Number(a.energy.toBigInt()) / 1e18,
    epoch_badges: a.epochBadges.toNumber(),
    sleep_until_block: a.sleepUntilBlock.toNumber(),
    last_heartbeat_block: a.lastHeartbeat.toNumber(),
    agent_status: `AgentStatus::${a.status.type}`,
    position: { x, y },
    terrain_en: cell.terrain.type,
    epoch: (await at.query.epoch.currentEpoch()).toNumber(),
  };
}
const agentFieldsOfSnapshot = (s) => ({
  owner: s.owner.toLowerCase(),
  hp: s.hp,
  hp_max: s.hp_max,
  native_balance: s.native_balance,
  epoch_badges: s.epoch_badges,
  sleep_until_block: s.sleep_until_block,
  last_heartbeat_block: s.last_heartbeat_block,
  agent_status: s.agent_status,
  position: s.position,
  terrain_en: s.terrain_en,
  epoch: s.epoch,
});

for (const f of flavours) {
  test(`${f.flavour}: a gateway snapshot and a move it submits, checked by both clients`, { skip: gatewayBin ? false : "VORN_GATEWAY_BIN is not set" }, async () => {
    const node = await startNode(oracleWorld(f.flavour));
    let gw;
    try {
      gw = await startGateway(f, node);
      await withApi(node, async (api) => {
        const snapshot = await gw.get("/v1/snapshots/7");
        const hash = (await api.rpc.chain.getBlockHash(snapshot.current_block)).toHex();
        assert.deepEqual(agentFieldsOfSnapshot(snapshot), await agentFieldsByApi(api, hash, 7));

        const moved = await gw.post("/v1/agents/7/submit", { agent_id: "7", action: "move", payload: { direction: "e" } });
        assert.equal(moved.status, 200, JSON.stringify(moved.body));
        assert.equal(moved.body.accepted, true, JSON.stringify(moved.body));

        // The node received exactly one transaction: the gateway's, by its hash.
        const all = await extrinsics(node);
        assert.equal(all.length, 1);
        const [entry] = all;
        assert.equal(entry.hash, "0x" + moved.body.tx_hash);
        assert.equal(entry.verdict, "applied");

        // @polkadot/api decodes those bytes, as the finalized block holds them,
        // to the call the gateway was asked for, signed by the gateway's signer.
        const block = await api.rpc.chain.getBlock(entry.block.hash);
        assert.deepEqual(block.block.extrinsics.map((x) => x.toHex()), [entry.bytes]);
        const x = api.createType("Extrinsic", entry.bytes);
        assert.equal(x.isSigned, true);
        assert.equal(x.signer.toString().toLowerCase(), pairs[f.flavour].address.toLowerCase());
        assert.equal(`${x.method.section}.${x.method.method}`, `action.${f.move}`);
        assert.deepEqual(x.method.args.map((a) => a.toJSON()), [7, "East"]);
        assert.equal(x.hash.toHex(), entry.hash);

        // The next snapshot reads the move, and both clients agree with it.
        const after = await gw.get("/v1/snapshots/7");
        assert.ok(after.current_block >= entry.block.number, `snapshot at ${after.current_block}, move in ${entry.block.number}`);
        const afterHash = (await api.rpc.chain.getBlockHash(after.current_block)).toHex();
        assert.deepEqual(agentFieldsOfSnapshot(after), await agentFieldsByApi(api, afterHash, 7));
        assert.deepEqual(after.position, { x: 4, y: 4 });
        await withPapi(node, async (_client, papi) => {
          const a = await papi.query.Agent.Agents.getValue(7n, { at: afterHash });
          assert.deepEqual({ x: a.position[0], y: a.position[1] }, after.position);
          assert.equal(a.hp, after.hp);
          assert.equal(`AgentStatus::${a.status.type}`, after.agent_status);
        });
      });
    } catch (e) {
      if (gw) e.message += `\ngateway log:\n${gw.log()}`;
      throw e;
    } finally {
      await gw?.stop();
      await node.stop();
    }
  });
}
