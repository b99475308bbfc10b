// Starting the node from a test, and a small WebSocket JSON-RPC client.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = dirname(fileURLToPath(import.meta.url));

export async function startNode(world) {
  const dir = mkdtempSync(join(tmpdir(), "fakenode-"));
  const file = join(dir, "world.json");
  writeFileSync(file, JSON.stringify(world));
  const child = spawn(process.execPath, [join(here, "fakenode.mjs"), "--world", file, "--port", "0"], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^fakenode listening 127\.0\.0\.1:(\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`fakenode exited ${code}: ${stderr}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body, method = body === undefined ? "GET" : "POST") => {
    const res = await fetch(base + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${path}: ${res.status} ${json.error}`);
    return json;
  };
  const stop = async () => {
    if (child.exitCode === null) {
      const gone = new Promise((r) => child.once("exit", r));
      child.stdin.end();
      await gone;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { port, ws: `ws://127.0.0.1:${port}`, http: base, control, stop, child, stderr: () => stderr };
}

export async function connect(url) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  let nextId = 1;
  const pending = new Map();
  const notifications = [];
  const waiters = [];
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.id !== undefined && pending.has(msg.id)) {
      pending.get(msg.id)(msg);
      pending.delete(msg.id);
    } else {
      notifications.push(msg);
      for (const w of [...waiters]) w();
    }
  });
  const closed = new Promise((r) => ws.once("close", (code) => r(code)));
  return {
    // The whole answer object, so that tests see errors as they come.
    call(method, params = []) {
      const id = nextId++;
      ws.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
      return new Promise((r) => pending.set(id, r));
    },
    async result(method, params = []) {
      const a = await this.call(method, params);
      if (a.error) throw new Error(`${method}: ${a.error.message}`);
      return a.result;
    },
    notifications,
    // Resolves once pred holds over the notifications seen so far.
    until(pred) {
      return new Promise((resolve) => {
        const check = () => {
          if (pred(notifications)) {
            waiters.splice(waiters.indexOf(check), 1);
            resolve(notifications);
          }
        };
        waiters.push(check);
        check();
      });
    },
    closed,
    close() {
      ws.close();
      return closed;
    },
    // Without the closing handshake, for a peer that will not answer it.
    terminate() {
      ws.terminate();
      return closed;
    },
    ws,
  };
}

// A world file of ./worlds, with `extra` members over it.
export const world = (name, extra = {}) => ({ ...JSON.parse(readFileSync(join(here, "worlds", `${name}.json`))), ...extra });

// A node of `world` (native unless it says otherwise) and a client on it, for
// the length of `body`.
export async function withNode(world, body) {
  const node = await startNode({ flavour: "native", ...world });
  const rpc = await connect(node.ws);
  try {
    await body(node, rpc);
  } finally {
    await rpc.close();
    await node.stop();
  }
}

// Keeps what a client library logs out of the test output, but at hand for a
// failure message, between node:test's `before` and `after` hooks.
export function quietConsole({ before, after }) {
  const lines = [];
  let saved;
  before(() => {
    saved = { log: console.log, warn: console.warn, error: console.error };
    for (const k of ["log", "warn", "error"]) console[k] = (...a) => lines.push(a.join(" "));
  });
  after(() => Object.assign(console, saved));
  return lines;
}
