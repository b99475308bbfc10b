#!/usr/bin/env node
// Snapshot and watch-grid reads of the gateway on the rpc backend against
// the loopback game node (not a test): latency and round trips per answer at
// 0 ms and 2 ms of latency the node adds to every request, beside a
// sequential road that reads the same storage keys one request at a time.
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

// The same keys, one state_getStorage at a time at the same block.
async function sequential(nodePort, keys, at) {
  const ws = new WebSocket(`ws://127.0.0.1:${nodePort}`);
  await new Promise((ok) => ws.on("open", ok));
  let id = 0;
  const call = (method, params) => new Promise((ok) => {
    const my = ++id;
    const on = (m) => {
      const v = JSON.parse(m);
      if (v.id === my) { ws.off("message", on); ok(v.result); }
    };
    ws.on("message", on);
    ws.send(JSON.stringify({ jsonrpc: "2.0", id: my, method, params }));
  });
  const t0 = performance.now();
  for (const k of keys) await call("state_getStorage", [k, at]);
  const took = performance.now() - t0;
  ws.close();
  return took;
}

async function measure(nodePort, gwPort, path, latency) {
  await control(nodePort, "/control/faults", { latency_ms: latency });
  await timed(`http://127.0.0.1:${gwPort}${path}`);  // warm: relations probe, rpc_methods
  await control(nodePort, "/control/requests", {});
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await timed(`http://127.0.0.1:${gwPort}${path}`));
  const log = (await control(nodePort, "/control/requests")).requests;
  const keys = [];
  let at = null;
  for (const r of log.filter((r) => r.method === "state_queryStorageAt" || r.method === "state_getStorage")) {
    if (r.seq === undefined) continue;
    if (r.method === "state_queryStorageAt") { keys.push(...r.params[0]); at = r.params[1]; }
    else { keys.push(r.params[0]); at = r.params[1]; }
  }
  const perAnswer = log.length / rounds;
  const keysPer = keys.length / rounds;
  const oneKeys = keys.slice(0, Math.round(keysPer));
  const seq = [];
  for (let i = 0; i < 5; i++) seq.push(await sequential(nodePort, oneKeys, at));
  return { median: median(times), perAnswer, keysPer, seq: median(seq) };
}

async function main() {
  const sandbox = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  const node = spawn("node", [join(root, "tests", "fakenode", "fakenode.mjs"), "--world",
    join(root, "tests", "fakenode", "worlds", "native.json"), "--port", "0"], { stdio: ["pipe", "pipe", "inherit"] });
  const nodePort = Number((await lineOf(node, "fakenode listening")).split(":").pop());
  const children = [node];
  try {
    console.log(`${rounds} answers each; the sequential road reads the same keys one request at a time at the same block`);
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
          console.log(`${name}, +${latency} ms: median ${m.median.toFixed(2)} ms, ${m.perAnswer.toFixed(1)} requests, ` +
            `${m.keysPer.toFixed(0)} keys; sequential ${m.seq.toFixed(2)} ms (${(m.seq / m.median).toFixed(1)}x)`);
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
