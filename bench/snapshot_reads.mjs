#!/usr/bin/env node
// Snapshot and watch-grid reads of the gateway on the rpc backend against
// the loopback game node (not a test): latency and round trips per answer at
// 0 ms and 2 ms of latency the node adds to every request, cold (a new
// finalized block before each) beside a raw replay of the same requests,
// and warm (again at one block).
//
//   node bench/snapshot_reads.mjs [gateway-binary]   (default build/release/vorn-standalone-api)
//
// Throughput mode: CLIENTS concurrent clients (default 16) ask for radius
// RADIUS (2) snapshots for SECONDS (5) at +LATENCY ms (0); printed are
// snapshots/s, p50/p99, and the gateway's CPU per snapshot (user + system
// from /proc/<pid>/stat). The limit beside it is the raw replay: as many
// clients sending the node requests of one snapshot, in the same order, one
// after another, over one WebSocket connection, as fast as the node answers.
// Several gateway binaries are contenders, run in turn within each of ROUNDS
// (3) rounds. BLOCK_MS > 0 has the node finalize a new block that often
// (cold reads once a read cache keeps values per block). On a machine busy
// with other work, `chrt -f 1` before `node` keeps that work from deciding
// the figures. RAW=0 leaves the raw replay out.
//
//   node bench/snapshot_reads.mjs --throughput [gateway-binary ...]
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:net";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "tests", "fakenode", "package.json"));
const WebSocket = require("ws");
const throughput = process.argv[2] === "--throughput";
const binaries = process.argv.slice(throughput ? 3 : 2);
if (binaries.length === 0) binaries.push(join(root, "build", "release", "vorn-standalone-api"));
const gateway = resolve(binaries[0]);
const rounds = Number(process.env.ROUNDS ?? (throughput ? 3 : 30));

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

function startNode() {
  const node = spawn("node", [join(root, "tests", "fakenode", "fakenode.mjs"), "--world",
    join(root, "tests", "fakenode", "worlds", "native.json"), "--port", "0"], { stdio: ["pipe", "pipe", "inherit"] });
  return lineOf(node, "fakenode listening").then((line) => ({ node, nodePort: Number(line.split(":").pop()) }));
}

async function startGateway(binary, nodePort, sandbox, radius) {
  const gwPort = await freePort();
  const gw = spawn(resolve(binary), ["--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url",
    `ws://127.0.0.1:${nodePort}`, "--bind", `127.0.0.1:${gwPort}`, "--context-radius", String(radius)], {
    cwd: sandbox, env: { PATH: process.env.PATH, HOME: sandbox, NO_COLOR: "1", VORN_SIGNER_URI: "//Alice" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await lineOf(gw, "standalone.listen");
  gw.stdout.resume();
  return { gw, gwPort };
}

async function stopGateway(gw) {
  gw.kill("SIGINT");
  await new Promise((ok) => gw.on("exit", ok));
}

// user + system time of a process in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}
const clockTicks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

const percentile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];

// `clients` loops of `one()` for `seconds`; each loop's answers timed.
async function load(clients, seconds, one) {
  const times = [];
  const until = performance.now() + seconds * 1000;
  const loop = async () => {
    while (performance.now() < until) {
      const t0 = performance.now();
      await one();
      times.push(performance.now() - t0);
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: clients }, loop));
  return { rate: times.length / ((performance.now() - t0) / 1000), times };
}

function getText(agent, port, path) {
  return new Promise((ok, fail) => {
    http.get({ host: "127.0.0.1", port, path, agent }, (res) => {
      res.setEncoding("utf8");
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => (res.statusCode === 200 ? ok(body) : fail(new Error(`${path}: ${res.statusCode} ${body}`))));
    }).on("error", fail);
  });
}

async function gatewayRound(binary, nodePort, sandbox, o) {
  const { gw, gwPort } = await startGateway(binary, nodePort, sandbox, o.radius);
  try {
    const agent = new http.Agent({ keepAlive: true, maxSockets: o.clients });
    const path = "/v1/snapshots/7";
    // Warm: the relations probe, rpc_methods, one connection per client.
    await Promise.all(Array.from({ length: o.clients }, () => getText(agent, gwPort, path)));
    const cpu0 = cpuSeconds(gw.pid);
    const got = await load(o.clients, o.seconds, () => getText(agent, gwPort, path));
    const cpu = cpuSeconds(gw.pid) - cpu0;
    agent.destroy();
    return { ...got, cpuPer: (cpu * 1000) / (got.rate * o.seconds) };
  } finally {
    await stopGateway(gw);
  }
}

// The node requests of one snapshot, in the order the gateway sent them.
async function snapshotRequests(binary, nodePort, sandbox, radius) {
  const { gw, gwPort } = await startGateway(binary, nodePort, sandbox, radius);
  try {
    await timed(`http://127.0.0.1:${gwPort}/v1/snapshots/7`);
    await control(nodePort, "/control/requests", {});
    await timed(`http://127.0.0.1:${gwPort}/v1/snapshots/7`);
    return (await control(nodePort, "/control/requests")).requests.filter((r) => r.seq !== undefined)
      .map((r) => ({ method: r.method, params: r.params }));
  } finally {
    await stopGateway(gw);
  }
}

// Over one WebSocket connection, as the gateway's own reads go.
async function replayRound(nodePort, requests, o) {
  const ws = new WebSocket(`ws://127.0.0.1:${nodePort}`);
  await new Promise((ok) => ws.on("open", ok));
  let id = 0;
  const waiting = new Map();
  ws.on("message", (m) => {
    const v = JSON.parse(m);
    waiting.get(v.id)?.(v);
    waiting.delete(v.id);
  });
  const call = (r) => new Promise((ok) => {
    const my = ++id;
    waiting.set(my, ok);
    ws.send(JSON.stringify({ jsonrpc: "2.0", id: my, method: r.method, params: r.params }));
  });
  const got = await load(o.clients, o.seconds, async () => {
    for (const r of requests) await call(r);
  });
  ws.close();
  return got;
}

async function throughputMain() {
  const o = {
    clients: Number(process.env.CLIENTS ?? 16), seconds: Number(process.env.SECONDS ?? 5),
    radius: Number(process.env.RADIUS ?? 2), latency: Number(process.env.LATENCY ?? 0),
    blockMs: Number(process.env.BLOCK_MS ?? 0), raw: process.env.RAW !== "0",
  };
  const sandbox = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  const { node, nodePort } = await startNode();
  try {
    await control(nodePort, "/control/faults", { latency_ms: o.latency });
    // Replay at a block that stays: the node keeps every block it made.
    const requests = await snapshotRequests(binaries[0], nodePort, sandbox, o.radius);
    if (o.blockMs > 0) await control(nodePort, "/control/auto", { interval_ms: o.blockMs });
    console.log(`${o.clients} clients, radius ${o.radius}, +${o.latency} ms, ${o.seconds} s a run, ${rounds} rounds; ` +
      `${requests.length} node requests a snapshot${o.blockMs > 0 ? `, a new block every ${o.blockMs} ms` : ""}`);
    const rows = new Map();
    const add = (name, r) => {
      if (!rows.has(name)) rows.set(name, []);
      rows.get(name).push(r);
      const cpu = r.cpuPer === undefined ? "" : `, ${r.cpuPer.toFixed(3)} ms CPU/snapshot`;
      console.log(`  ${name}: ${r.rate.toFixed(0)}/s, p50 ${percentile(r.times, 0.5).toFixed(2)} ms, ` +
        `p99 ${percentile(r.times, 0.99).toFixed(2)} ms${cpu}  (load ${loadavg()[0].toFixed(1)})`);
    };
    for (let round = 1; round <= rounds; round++) {
      console.log(`round ${round}`);
      if (o.raw) add("raw replay", await replayRound(nodePort, requests, o));
      for (const b of binaries) add(b, await gatewayRound(b, nodePort, sandbox, o));
    }
    console.log("medians:");
    const limit = o.raw ? median(rows.get("raw replay").map((r) => r.rate)) : undefined;
    for (const [name, rs] of rows) {
      const rate = median(rs.map((r) => r.rate));
      const cpu = rs[0].cpuPer === undefined ? "" : `, ${median(rs.map((r) => r.cpuPer)).toFixed(3)} ms CPU/snapshot`;
      const share = limit === undefined ? "" : ` (${((100 * rate) / limit).toFixed(0)} % of the raw replay)`;
      console.log(`  ${name}: ${rate.toFixed(0)}/s${share}${cpu}`);
    }
  } finally {
    node.kill();
    rmSync(sandbox, { recursive: true, force: true });
  }
}

async function main() {
  const sandbox = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  const { node, nodePort } = await startNode();
  const children = [node];
  try {
    console.log(`${rounds} answers each; cold: a new finalized block before each, beside the raw replay of its ` +
      "storage requests one after another; warm: again at the same block");
    for (const radius of [0, 2, 8]) {
      const { gw, gwPort } = await startGateway(gateway, nodePort, sandbox, radius);
      children.push(gw);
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
      await stopGateway(gw);
    }
  } finally {
    for (const c of children) c.kill();
    rmSync(sandbox, { recursive: true, force: true });
  }
}

await (throughput ? throughputMain() : main());
