#!/usr/bin/env node
// Snapshot and watch-grid reads of the gateway on the rpc backend against
// the loopback game node (not a test): latency and round trips per answer at
// 0 ms and 2 ms of latency the node adds to every request, cold (a new
// finalized block before each) beside a raw replay of the same requests,
// and warm (again at one block).
//
//   node bench/snapshot_reads.mjs [gateway-binary]   (default build/release/vorn-standalone-api)
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:net";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "tests", "fakenode", "package.json"));
const WebSocket = require("ws");
const gateway = resolve(process.argv[2] ?? join(root, "build", "release", "vorn-standalone-api"));
const rounds = Number(process.env.ROUNDS ?? 30);

function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
}

function lineOf(child, needle) {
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

const control = async (port, path, body) =>
  (await fetch(`http://127.0.0.1:${port}${path}`, body === undefined ? {} : {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
  })).json();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(url) {
  const t0 = performance.now();
  const r = await fetch(url);
  await r.text();
  if (r.status !== 200) throw new Error(`${url}: ${r.status}`);
  return performance.now() - t0;
}

const EVENTS_KEY = "0x26aa394eea5630e07c48ae0c9558cef780d41e5e16056765bc8461851072c9d7";

// The storage requests of a request log, the message watcher's left out.
const storageReads = (log) => log.filter((r) =>
  (r.method === "state_queryStorageAt" || r.method === "state_getStorage") && r.params[0] !== EVENTS_KEY);

// One raw WebSocket to the node: requests answered one after another.
async function rawClient(nodePort) {
  const ws = new WebSocket(`ws://127.0.0.1:${nodePort}`);
  await new Promise((ok) => ws.on("open", ok));
  let id = 0;
  const waiting = new Map();
  ws.on("message", (m) => {
    const v = JSON.parse(m);
    const done = waiting.get(v.id);
    if (done) { waiting.delete(v.id); done(v.result); }
  });
  const call = (method, params) => new Promise((ok) => {
    const my = ++id;
    waiting.set(my, ok);
    ws.send(JSON.stringify({ jsonrpc: "2.0", id: my, method, params }));
  });
  return { call, close: () => ws.close() };
}

// A new finalized block, once the gateway reads at it: a watch of a cell
// no snapshot here reads names its block in the node's log.
async function nextBlock(nodePort, gwPort) {
  const made = await control(nodePort, "/control/blocks", { blocks: [{}] });
  const hash = made.blocks[0].hash;
  for (;;) {
    await control(nodePort, "/control/requests", {});
    await timed(`http://127.0.0.1:${gwPort}/v1/world/watch?x=60&y=60&radius=0`);
    const log = (await control(nodePort, "/control/requests")).requests;
    if (storageReads(log).some((r) => r.params[1] === hash)) return hash;
  }
}

// Cold: a new finalized block before each answer, and the gateway's own
// storage requests of it replayed raw, in order, one after another (the
// limit of a reader with these round trips). Warm: again at one block.
async function measure(nodePort, gwPort, path, latency) {
  await control(nodePort, "/control/faults", { latency_ms: latency });
  const url = `http://127.0.0.1:${gwPort}${path}`;
  await timed(url);  // rpc_methods, the relations probe
  const raw = await rawClient(nodePort);
  const cold = [], replay = [], requests = [], keys = [];
  for (let i = 0; i < rounds; i++) {
    const hash = await nextBlock(nodePort, gwPort);
    await control(nodePort, "/control/requests", {});
    cold.push(await timed(url));
    const reads = storageReads((await control(nodePort, "/control/requests")).requests);
    if (reads.some((r) => r.params[1] !== hash)) throw new Error("a cold read at another block");
    requests.push(reads.length);
    keys.push(reads.reduce((n, r) => n + (Array.isArray(r.params[0]) ? r.params[0].length : 1), 0));
    const t0 = performance.now();
    for (const r of reads) await raw.call(r.method, r.params);
    replay.push(performance.now() - t0);
  }
  raw.close();
  // Warm, interleaved with an answer that reads nothing: this client's and
  // this machine's floor at the moment.
  const warm = [], health = [];
  await timed(url);
  for (let i = 0; i < rounds; i++) {
    warm.push(await timed(url));
    health.push(await timed(`http://127.0.0.1:${gwPort}/health`));
  }
  return {
    cold: median(cold), replay: median(replay), requests: median(requests), keys: median(keys), warm: median(warm),
    health: median(health),
  };
}

async function main() {
  const sandbox = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  const node = spawn("node", [join(root, "tests", "fakenode", "fakenode.mjs"), "--world",
    join(root, "tests", "fakenode", "worlds", "native.json"), "--port", "0"], { stdio: ["pipe", "pipe", "inherit"] });
  const nodePort = Number((await lineOf(node, "fakenode listening")).split(":").pop());
  const children = [node];
  try {
    console.log(`${rounds} answers each; cold: a new finalized block before each, beside the raw replay of its ` +
      "storage requests one after another; warm: again at the same block");
    for (const radius of [0, 2, 8]) {
      const gwPort = await freePort();
      const gw = spawn(gateway, ["--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url",
        `ws://127.0.0.1:${nodePort}`, "--bind", `127.0.0.1:${gwPort}`, "--context-radius", String(radius)], {
        cwd: sandbox, env: { PATH: process.env.PATH, HOME: sandbox, NO_COLOR: "1", VORN_SIGNER_URI: "//Alice" },
        stdio: ["ignore", "pipe", "inherit"],
      });
      children.push(gw);
      await lineOf(gw, "standalone.listen");
      gw.stdout.resume();
      const paths = [[`snapshot radius ${radius}`, "/v1/snapshots/7"]];
      if (radius === 8) paths.push(["watch grid radius 8", "/v1/world/watch?x=3&y=4&radius=8"]);
      for (const [name, path] of paths) {
        for (const latency of [0, 2]) {
          const m = await measure(nodePort, gwPort, path, latency);
          console.log(`${name}, +${latency} ms: cold ${m.cold.toFixed(2)} ms, raw replay ${m.replay.toFixed(2)} ms ` +
            `(${(m.cold / m.replay).toFixed(2)}x), ${m.requests} requests, ${m.keys} keys; warm p50 ${m.warm.toFixed(3)} ms ` +
            `(GET /health ${m.health.toFixed(3)} ms)`);
        }
      }
      gw.kill("SIGINT");
      await new Promise((ok) => gw.on("exit", ok));
    }
  } finally {
    for (const c of children) c.kill();
    rmSync(sandbox, { recursive: true, force: true });
  }
}

await main();
