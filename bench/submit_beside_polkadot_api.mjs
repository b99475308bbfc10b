// Submission to the wire (not a test): a heartbeat through the gateway's
// submit route beside @polkadot/api's `signAndSend` of the same call by the
// same signer (//Alice, native), against one loopback game node that adds
// LATENCY (2) ms to every answer and finalizes each transaction at once.
// Measured for each, ROUNDS (40) times, in turn: from the moment the
// submission starts to the moment author_submitAndWatchExtrinsic reaches the
// node, both on the node's clock (a probe request just before the start marks
// it, late by one loopback trip). The gateway's round starts cold (a new
// finalized block first) and warm (right after its previous turn).
//
//   node bench/submit_beside_polkadot_api.mjs [gateway-binary]   (default build/release/vorn-standalone-api)
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "tests", "fakenode", "package.json"));
const { ApiPromise, WsProvider, Keyring } = require("@polkadot/api");
const gateway = resolve(process.argv[2] ?? join(root, "build", "release", "vorn-standalone-api"));
const rounds = Number(process.env.ROUNDS ?? 40);
const latency = Number(process.env.LATENCY ?? 2);

const freePort = () =>
  new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });

function post(port, path, body) {
  return new Promise((ok, fail) => {
    const data = JSON.stringify(body ?? {});
    const req = http.request({ host: "127.0.0.1", port, path, method: "POST", headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => ok(text ? JSON.parse(text) : null));
    });
    req.on("error", fail);
    req.end(data);
  });
}
const get = (port, path) =>
  new Promise((ok, fail) => {
    http.get({ host: "127.0.0.1", port, path }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => ok(JSON.parse(text)));
    }).on("error", fail);
  });

function waitLine(child, needle) {
  return new Promise((ok, fail) => {
    let buf = "";
    child.stdout.on("data", (d) => {
      buf += d;
      const i = buf.indexOf(needle);
      if (i >= 0) ok(buf.slice(i, buf.indexOf("\n", i)));
    });
    child.on("exit", (c) => fail(new Error(`exited with ${c} before "${needle}": ${buf}`)));
  });
}

// Milliseconds from the probe's arrival plus the time between probe and
// start, to the submission's arrival, both on the node's clock.
async function timeToWire(nodePort, start) {
  await post(nodePort, "/control/requests");
  const tProbe = performance.now();
  await post(nodePort, "/", { jsonrpc: "2.0", id: 1, method: "system_chain", params: [] });
  const t0 = performance.now();
  await start();
  const log = (await get(nodePort, "/control/requests")).requests;
  const at = {};
  for (const r of [...log].reverse()) at[r.method] = r.time_ms;
  return at.author_submitAndWatchExtrinsic - (at.system_chain + (t0 - tProbe));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const sandbox = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  // Block hashes that are the hash of the header, which @polkadot/api checks.
  const world = JSON.parse(readFileSync(join(root, "tests", "fakenode", "worlds", "native.json"), "utf8"));
  world.standard_clients = true;
  const worldFile = join(sandbox, "world.json");
  writeFileSync(worldFile, JSON.stringify(world));
  const node = spawn("node", [join(root, "tests", "fakenode", "fakenode.mjs"), "--world", worldFile, "--port", "0"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const nodePort = Number((await waitLine(node, "fakenode listening")).split(":").pop());
  const gwPort = await freePort();
  const gw = spawn(gateway, ["--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url", `ws://127.0.0.1:${nodePort}`, "--bind", `127.0.0.1:${gwPort}`], {
    cwd: sandbox, env: { PATH: process.env.PATH, HOME: sandbox, NO_COLOR: "1", VORN_SIGNER_URI: "//Alice" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let api;
  try {
    await waitLine(gw, "standalone.listen");
    gw.stdout.resume();
    api = await ApiPromise.create({ provider: new WsProvider(`ws://127.0.0.1:${nodePort}`), noInitWarn: true });
    const alice = new Keyring({ type: "sr25519" }).addFromUri("//Alice");
    await post(nodePort, "/control/faults", { latency_ms: latency });
    const body = { agent_id: "7", action: "submit_heartbeat", payload: {} };
    const viaGateway = async () => {
      const got = await post(gwPort, "/v1/agents/7/submit", body);
      if (!got.accepted) throw new Error(`not accepted: ${JSON.stringify(got)}`);
    };
    const viaApi = () =>
      new Promise((ok, fail) => {
        api.tx.action.submitHeartbeat(7).signAndSend(alice, (r) => {
          if (r.status.isFinalized) ok();
          if (r.isError) fail(new Error(r.status.toString()));
        }).then((unsub) => unsub).catch(fail);
      });
    const times = { "gateway, cold": [], "gateway, warm": [], "@polkadot/api signAndSend": [] };
    for (let i = 0; i < rounds; i++) {
      await post(nodePort, "/control/blocks", { blocks: [{}] });
      times["gateway, cold"].push(await timeToWire(nodePort, viaGateway));
      times["gateway, warm"].push(await timeToWire(nodePort, viaGateway));
      times["@polkadot/api signAndSend"].push(await timeToWire(nodePort, viaApi));
    }
    console.log(`${rounds} heartbeats each, the node answering after ${latency} ms; start to extrinsic on the wire, median:`);
    const api_ = median(times["@polkadot/api signAndSend"]);
    for (const [name, xs] of Object.entries(times)) {
      console.log(`  ${name}: ${median(xs).toFixed(2)} ms (${(median(xs) / api_).toFixed(2)}x @polkadot/api)`);
    }
  } finally {
    await api?.disconnect();
    gw.kill("SIGINT");
    node.kill();
    rmSync(sandbox, { recursive: true, force: true });
  }
}

await main();
