// The gateway's light client: smoldot under Node.js, reached through pipes.
//
// stdin:  first line {"chainSpec": "<text>", "maxLogLevel": 1..5}, then one
//         JSON-RPC request per line.
// stdout: first line {"bridge":"ready", ...} once the chain is added (or
//         {"bridge":"error","message":...} and exit 1), then one JSON-RPC
//         answer or notification per line.
// stderr: one JSON log record per line {"level":n,"target":...,"message":...}.
//
// When stdin closes (the gateway closed it or died) the chain is removed and
// the process ends.

import { createHash } from "node:crypto";
import { start } from "smoldot";

// Methods never passed on: measured to stall the request queue of the chain
// for about 30 s (system_health) or to eat a core and memory without bound on
// an unsynced chain (transaction_v1_broadcast).
const REFUSED = new Set(["system_health", "transaction_v1_broadcast"]);
const MAX_LINE = 64 * 1024 * 1024;
const MAX_PENDING = 4096;

let client = null;
let chain = null;
let ending = false;

function log(level, target, message) {
  process.stderr.write(JSON.stringify({ level, target, message }) + "\n");
}

function out(value) {
  process.stdout.write((typeof value === "string" ? value : JSON.stringify(value)) + "\n");
}

async function end(code) {
  if (ending) return;
  ending = true;
  // smoldot's own shutdown can wait on its tasks; never wait long for it.
  setTimeout(() => process.exit(code), 2000).unref();
  try {
    if (chain) chain.remove();
  } catch {}
  try {
    if (client) await client.terminate();
  } catch {}
  process.exit(code);
}

function answerError(line, code, message) {
  let id = null;
  try {
    id = JSON.parse(line).id ?? null;
  } catch {}
  if (id !== null) out({ jsonrpc: "2.0", id, error: { code, message } });
}

function request(line) {
  let method;
  try {
    method = JSON.parse(line).method;
  } catch {
    return answerError(line, -32700, "parse error");
  }
  if (REFUSED.has(method)) return answerError(line, -32601, `${method} is not passed to the light client`);
  try {
    chain.sendJsonRpc(line);
  } catch (e) {
    answerError(line, -32000, `light client refused the request: ${e.name}`);
    if (e.name === "CrashError" || e.name === "AlreadyDestroyedError") {
      log(1, "bridge", `light client stopped: ${e.message}`);
      end(1);
    }
  }
}

async function pump() {
  for (;;) {
    let text;
    try {
      text = await chain.nextJsonRpcResponse();
    } catch (e) {
      if (!ending) {
        log(1, "bridge", `light client stopped: ${e.message}`);
        end(1);
      }
      return;
    }
    out(text);
  }
}

async function addChain(first) {
  let spec, maxLogLevel;
  try {
    const parsed = JSON.parse(first);
    spec = parsed.chainSpec;
    maxLogLevel = parsed.maxLogLevel;
  } catch {}
  if (typeof spec !== "string") {
    out({ bridge: "error", message: "the first line must be a JSON object with a chainSpec text" });
    return end(1);
  }
  if (!Number.isInteger(maxLogLevel) || maxLogLevel < 0 || maxLogLevel > 5) maxLogLevel = 3;
  let bootNodes = null;
  try {
    const nodes = JSON.parse(spec).bootNodes;
    if (Array.isArray(nodes)) bootNodes = nodes;
  } catch {}
  try {
    client = start({ maxLogLevel, logCallback: log });
    chain = await client.addChain({ chainSpec: spec, jsonRpcMaxPendingRequests: MAX_PENDING });
  } catch (e) {
    out({ bridge: "error", message: `add chain: ${e.message}` });
    return end(1);
  }
  out({
    bridge: "ready",
    chainSpecBytes: Buffer.byteLength(spec, "utf8"),
    chainSpecSha256: createHash("sha256").update(spec, "utf8").digest("hex"),
    bootNodes,
  });
  pump();
}

// Lines of stdin, the first one the chain specification; a line longer than
// MAX_LINE ends the bridge rather than growing the buffer without bound.
let parts = [];
let partial = 0;
let first = true;
let adding = null;
const queued = [];

function handle(line) {
  if (first) {
    first = false;
    adding = addChain(line).then(() => {
      for (const l of queued.splice(0)) request(l);
      adding = null;
    });
    return;
  }
  if (line.length === 0) return;
  if (adding) queued.push(line);
  else if (chain) request(line);
}

process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  let from = 0;
  let at;
  while ((at = chunk.indexOf("\n", from)) >= 0) {
    parts.push(chunk.slice(from, at));
    const line = parts.join("");
    parts = [];
    partial = 0;
    from = at + 1;
    handle(line);
  }
  if (from < chunk.length) {
    parts.push(chunk.slice(from));
    partial += chunk.length - from;
  }
  if (partial > MAX_LINE) {
    log(1, "bridge", "input line too long");
    end(1);
  }
});
process.stdin.on("end", () => end(0));
process.stdin.on("error", () => end(0));
process.stdout.on("error", () => end(1));
process.on("SIGTERM", () => end(0));
process.on("SIGINT", () => {}); // Ctrl-C reaches the gateway, which closes stdin
