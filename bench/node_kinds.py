#!/usr/bin/env python3
"""The figures behind the table of node kinds (tests/e2e/node_kinds_test.cpp),
for two gateway binaries side by side (not a test).

  BIN_A=<old binary> BIN_B=<new binary> bench/node_kinds.py [row-name-part ...]
  bench/node_kinds.py <binary-a> <binary-b> [row-name-part ...]

Each row starts a fresh test node and one gateway of each binary in turn (A
then B) on the rpc backend, native flavour, //Alice. While the node
misbehaves as the row says, and finalizes a block every second, readers ask
GET /v1/snapshots/7. Printed per row and binary:

  served   share of the reads (or submissions) answered 200
  hold     the longest answer, ms
  conn/s   new WebSocket connections per second the node saw
  req/blk  JSON-RPC requests per new finalized block (in the healthy rows
           with no reader: the gateway's own cost of following)
  stale    node's head when answered minus the snapshot's block: median/max
  log      the link's log lines (connection ended, lost, back; attempts)
  setup    requests per new connection that are no read of the game's state
           nor a submission (subscriptions, heads, hashes, versions, methods)
  verdict  with a submitter beside the readers: submissions answered by their
           verdict (200) of those made, and the longest time from the node's
           receipt of one to its answer, ms

In the rows where the node starts after the gateway, hold is the time to the
listen line, or to the exit ("exit").

Rows are short; the refusal lasts 20 s here (2 minutes in the test). Rows
whose name holds one of the arguments after the binaries run alone.
"""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time, urllib.error, urllib.request

from benchlib import free_port, root, start_node

EVENTS_KEY = "0x26aa394eea5630e07c48ae0c9558cef780d41e5e16056765bc8461851072c9d7"
HEARTBEAT = {"agent_id": "7", "action": "submit_heartbeat", "payload": {}}


def control(port, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def call(port, path, body=None, timeout=60):
    """(status, body text, seconds) of one gateway request."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json"})
    t0 = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode(), time.monotonic() - t0
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), time.monotonic() - t0
    except OSError as e:
        return 0, str(e), time.monotonic() - t0


class Gateway:
    """A gateway on the node, its log drained and the link's lines counted."""

    def __init__(self, binary, node_port, extra=(), wait_listen=True):
        self.sandbox = tempfile.mkdtemp()
        self.port = free_port()
        env = {"PATH": os.environ["PATH"], "HOME": self.sandbox, "NO_COLOR": "1", "VORN_SIGNER_URI": "//Alice"}
        self.started = time.monotonic()
        self.p = subprocess.Popen([binary, "--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url",
                                   f"ws://127.0.0.1:{node_port}", "--bind", f"127.0.0.1:{self.port}", *extra],
                                  cwd=self.sandbox, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.listening = threading.Event()
        self.link_lines = 0
        self.listen_s = None
        self.ended = threading.Event()
        self.ended_s = None
        threading.Thread(target=self._drain, args=(node_port,), daemon=True).start()
        threading.Thread(target=self.p.stderr.read, daemon=True).start()
        if wait_listen and not self.listening.wait(90):
            raise SystemExit(f"{binary} did not listen")

    def _drain(self, node_port):
        url = f"ws://127.0.0.1:{node_port}"
        for line in self.p.stdout:
            if "standalone.listen" in line and not self.listening.is_set():
                self.listen_s = time.monotonic() - self.started
                self.listening.set()
            if "upstream::chain" in line and (f"the connection to {url}" in line or f"reconnecting to {url}" in line):
                self.link_lines += 1
        self.ended_s = time.monotonic() - self.started
        self.ended.set()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
        shutil.rmtree(self.sandbox, ignore_errors=True)


class Blocks:
    """A new finalized block every `every` s, with when each was announced."""

    def __init__(self, node_port, every=1.0):
        self.node_port, self.every = node_port, every
        self.made = [(time.monotonic(), control(node_port, "/control/state")["finalized"])]
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stopped.wait(self.every):
            n = control(self.node_port, "/control/blocks", {"blocks": [{}]})["finalized"]
            self.made.append((time.monotonic(), n))

    def stop(self):
        self.stopped.set()
        self.t.join()
        return len(self.made) - 1

    def head_at(self, t):
        return max((n for at, n in self.made if at <= t), default=self.made[0][1])


def read_during(gw_port, readers, every, length):
    """[(start, end, status, block, body)] of `readers` loops reading every `every` s for `length` s."""
    out, lock = [], threading.Lock()
    until = time.monotonic() + length

    def loop(i):
        at = time.monotonic() + every * i / readers
        while at < until:
            time.sleep(max(0.0, at - time.monotonic()))
            start = time.monotonic()
            status, body, _ = call(gw_port, "/v1/snapshots/7")
            end = time.monotonic()
            block = json.loads(body).get("current_block", 0) if status == 200 else None
            with lock:
                out.append((start, end, status, block, body))
            at = max(at + every, end)

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


# What a gateway reads or sends as such; every other request is the link's or
# the follower's own upkeep.
WORK = {"state_getStorage", "state_queryStorageAt", "state_call", "author_submitAndWatchExtrinsic",
        "author_submitExtrinsic", "author_unwatchExtrinsic", "system_accountNextIndex", "chain_getBlock",
        "state_getKeysPaged"}


def is_work(r):
    # The best block's header (no hash) is a submission's, for its era.
    return r["method"] in WORK or (r["method"] == "chain_getHeader" and not r.get("params"))


def setup_per_connection(requests):
    conns = {}
    for r in requests:
        if r.get("transport") == "http":
            continue
        conns.setdefault(r["conn"], 0)
        if not is_work(r):
            conns[r["conn"]] += 1
    return sum(conns.values()) / len(conns) if conns else 0.0


def figures(reads, blocks, seconds, opened, requests, gw, own=None, log=None, submitted=None):
    served = sum(1 for r in reads if r[2] == 200)
    stale = sorted(blocks.head_at(r[1]) - r[3] for r in reads if r[2] == 200)
    return {
        "served": f"{served}/{len(reads)}" if reads else "-",
        "hold": f"{max((r[1] - r[0]) * 1000 for r in reads):.0f}" if reads else "-",
        "conn/s": f"{opened / seconds:.2f}",
        "req/blk": f"{own if own is not None else requests / max(1, blocks.made[-1][1] - blocks.made[0][1]):.1f}",
        "stale": f"{stale[len(stale) // 2]}/{stale[-1]}" if stale else "-",
        "log": str(gw.link_lines),
        "setup": f"{setup_per_connection(log):.1f}" if log else "-",
        "verdict": submitted or "-",
    }


class Submitter:
    """A heartbeat and a move east or west, alternately, one every `every` s; each answer with its wall time."""

    def __init__(self, gw_port, every=1.0):
        self.gw_port, self.every = gw_port, every
        self.answers = []
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        bodies = [HEARTBEAT, {"agent_id": "7", "action": "move", "payload": {"direction": "e"}}, HEARTBEAT,
                  {"agent_id": "7", "action": "move", "payload": {"direction": "w"}}]
        i = 0
        while not self.stopped.is_set():
            status, body, _ = call(self.gw_port, "/v1/agents/7/submit", bodies[i % 4], timeout=120)
            self.answers.append((time.time() * 1000, status, body))
            i += 1
            self.stopped.wait(self.every)

    def stop(self, node_port):
        self.stopped.set()
        self.t.join()
        entries = control(node_port, "/control/extrinsics")["extrinsics"]
        by_hash = {e["hash"]: e for e in entries}
        verdicts, longest = 0, 0.0
        for at, status, body in self.answers:
            try:
                answer = json.loads(body)
            except ValueError:
                continue
            if status == 200:
                verdicts += 1
            detail = answer.get("detail") if isinstance(answer.get("detail"), dict) else {}
            h = answer.get("tx_hash") or detail.get("tx_hash") or ""
            e = by_hash.get(h if h.startswith("0x") else "0x" + h)
            if e is not None:
                longest = max(longest, at - e["wall_ms"])
        sent = [e for e in entries if e.get("verdict") == "applied"]
        nonces = sorted(e["nonce"] for e in sent if e.get("nonce") is not None)
        gaps = "" if all(b == a + 1 for a, b in zip(nonces, nonces[1:])) else " gap"
        return f"{verdicts}/{len(self.answers)} {longest:.0f}{gaps}"


def reads_row(fault=None, readers=1, every=0.25, length=10, restart=None, extra=(), own=False, disconnect=False,
              after=None, block_every=1.0, submitter=False):
    """A row of snapshot reads while the node has `fault` (or is restarted by `restart`)."""

    def run(binary):
        node, node_port = start_node()
        gw = Gateway(binary, node_port, extra)
        try:
            call(gw.port, "/v1/snapshots/7")
            own_cost = None
            if own:
                control(node_port, "/control/requests", {})
                b = Blocks(node_port, 0.3)
                time.sleep(3)
                made = b.stop()
                time.sleep(0.5)
                own_cost = len(control(node_port, "/control/requests")["requests"]) / max(1, made)
            opened = control(node_port, "/control/state")["connections_opened"]
            control(node_port, "/control/requests", {})
            blocks = Blocks(node_port, block_every)
            t0 = time.monotonic()
            if fault:
                control(node_port, "/control/faults", fault)
            sub = Submitter(gw.port) if submitter else None
            if restart:
                control(node_port, "/control/restart", restart)
            if disconnect:
                control(node_port, "/control/disconnect", {})
            reads = read_during(gw.port, readers, every, length)
            if after:
                reads += after(gw, node_port)
            submitted = sub.stop(node_port) if sub else None
            seconds = time.monotonic() - t0
            blocks.stop()
            opened = control(node_port, "/control/state")["connections_opened"] - opened
            log = control(node_port, "/control/requests")["requests"]
            return figures(reads, blocks, seconds, opened, len(log), gw, own_cost, log if opened else None, submitted)
        finally:
            gw.stop()
            node.kill()
            node.wait()

    return run


def reads_after_return(gw, node_port, fault_clear=None, limit=10):
    """Reads every 0.1 s after the node returns, until one is served."""
    if fault_clear:
        control(node_port, "/control/faults", fault_clear)
    out = []
    until = time.monotonic() + limit
    while time.monotonic() < until:
        start = time.monotonic()
        status, body, _ = call(gw.port, "/v1/snapshots/7")
        out.append((start, time.monotonic(), status, json.loads(body).get("current_block") if status == 200 else None,
                    body))
        if status == 200:
            break
        time.sleep(0.1)
    return out


def submit_row(fault, finalize_after=None, blocks_first=0):
    """A row of one heartbeat submission while the node has `fault`."""

    def run(binary):
        node, node_port = start_node()
        gw = Gateway(binary, node_port)
        try:
            opened = control(node_port, "/control/state")["connections_opened"]
            control(node_port, "/control/faults", fault)
            if blocks_first:
                control(node_port, "/control/blocks", {"blocks": [{}] * blocks_first})
            if finalize_after is not None:
                threading.Timer(finalize_after, lambda: control(node_port, "/control/finalize", {})).start()
            t0 = time.monotonic()
            status, body, took = call(gw.port, "/v1/agents/7/submit", HEARTBEAT, timeout=120)
            accepted = status == 200 and json.loads(body).get("accepted") is True
            seconds = time.monotonic() - t0
            opened = control(node_port, "/control/state")["connections_opened"] - opened
            return {"served": f"{int(accepted)}/1", "hold": f"{took * 1000:.0f}", "conn/s": f"{opened / seconds:.2f}",
                    "req/blk": "-", "stale": "-", "log": str(gw.link_lines), "setup": "-", "verdict": "-"}
        finally:
            gw.stop()
            node.kill()
            node.wait()

    return run


def idle_row(every, burst, rounds):
    """No reader: `burst` blocks finalized at once every `every` s, `rounds` times; the gateway's own requests per
    block, and a stopped stream found (in hold: from the last head announced to the node's head asked, when the
    next block comes unannounced)."""

    def run(binary):
        node, node_port = start_node()
        gw = Gateway(binary, node_port)
        try:
            call(gw.port, "/v1/snapshots/7")
            time.sleep(1)
            control(node_port, "/control/requests", {})
            for _ in range(rounds):
                control(node_port, "/control/blocks", {"blocks": [{}] * burst})
                last = time.monotonic()
                time.sleep(every)
            own = len(control(node_port, "/control/requests")["requests"]) / (burst * rounds)
            # The stream stops: the node finalizes a block it does not announce.
            control(node_port, "/control/requests", {})
            control(node_port, "/control/blocks", {"blocks": [{"notify": False}]})
            found = None
            while found is None and time.monotonic() - last < 4 * every + 10:
                if any(r["method"] == "chain_getFinalizedHead" for r in control(node_port, "/control/requests")["requests"]):
                    found = time.monotonic() - last
                time.sleep(0.05)
            return {"served": "-", "hold": f"{found * 1000:.0f}" if found is not None else "never", "conn/s": "-",
                    "req/blk": f"{own:.2f}", "stale": "-",
                    "log": str(gw.link_lines), "setup": "-", "verdict": "-"}
        finally:
            gw.stop()
            node.kill()
            node.wait()

    return run


def forward(listener, target_port):
    """Accepts on `listener` for good, each connection piped to the node's port."""

    def pipe(a, b):
        try:
            while data := a.recv(16384):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    listener.listen(64)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        node = socket.create_connection(("127.0.0.1", target_port))
        threading.Thread(target=pipe, args=(conn, node), daemon=True).start()
        threading.Thread(target=pipe, args=(node, conn), daemon=True).start()


def start_row(delay):
    """The node's port refuses until `delay` s after the gateway starts (the node itself already runs, so that its
    own start takes nothing off): time to listen, or to exit, and one read."""

    def run(binary):
        node, node_port = start_node()
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        gw = Gateway(binary, s.getsockname()[1], wait_listen=False)
        try:
            time.sleep(max(0.0, gw.started + delay - time.monotonic()))
            threading.Thread(target=forward, args=(s, node_port), daemon=True).start()
            gw.listening.wait(60)
            gw.ended.wait(0 if gw.listening.is_set() else 60)
            took = gw.listen_s if gw.listening.is_set() else gw.ended_s
            status = call(gw.port, "/v1/snapshots/7")[0] if gw.listening.is_set() else 0
            return {"served": f"{int(status == 200)}/1", "hold": f"{took * 1000:.0f}" + ("" if status else " exit"),
                    "conn/s": "-", "req/blk": "-", "stale": "-", "log": str(gw.link_lines), "setup": "-",
                    "verdict": "-"}
        finally:
            gw.stop()
            s.close()
            node.kill()
            node.wait()

    return run


ROWS = [
    ("healthy +0 ms", reads_row(readers=4, every=0.1, own=True)),
    ("healthy +2 ms", reads_row(fault={"latency_ms": 2}, readers=4, every=0.1, own=True)),
    ("answers 0.5 s late", reads_row(fault={"latency_ms": 500}, readers=2, every=0.5)),
    ("answers 3 s late", reads_row(fault={"latency_ms": 3000}, readers=2, every=0.5, length=15)),
    ("answers 12 s late", reads_row(fault={"latency_ms": 12000}, readers=1, every=1, length=25)),
    ("one request held 15 s", reads_row(fault={"hold_request": {"ms": 15000, "method": "state_queryStorageAt",
                                                                 "times": 1}}, readers=2, every=0.5, length=16)),
    *[(f"closes after {n}", reads_row(fault={"close_after_answers": n}, readers=8, every=0.1, length=10))
      for n in (1, 2, 5, 10, 20, 40, 100)],
    ("closes after 10, 1 reader", reads_row(fault={"close_after_answers": 10}, readers=1, every=0.25, length=10)),
    *[(f"closes after {n}, {r} + submits", reads_row(fault={"close_after_answers": n}, readers=r, every=0.25,
                                                     length=15, block_every=0.5, submitter=True))
      for n, r in ((5, 1), (6, 1), (7, 1), (7, 8), (8, 1), (8, 8), (8, 32), (9, 8), (10, 32), (20, 32))],
    ("rpc_methods errs", reads_row(fault={"methods": {"rpc_methods": {"code": -32000, "message": "busy"}}},
                                   readers=4, every=0.0, length=8, submitter=True)),
    ("rpc_methods held 15 s", reads_row(fault={"hold_request": {"ms": 15000, "method": "rpc_methods"}},
                                        readers=4, every=0.0, length=8, submitter=True)),
    ("healthy, back to back", reads_row(readers=4, every=0.0, length=8, submitter=True)),
    *[(f"flaps up {u} s down 1 s", reads_row(fault={"flap": {"up_ms": u * 1000, "down_ms": 1000}}, readers=1,
                                             every=0.1, length=max(8, 3 * (u + 1)))) for u in (1, 3, 10)],
    ("refuses 20 s", reads_row(restart={"down_ms": 20000}, readers=1, every=1, length=19,
                               after=lambda gw, p: reads_after_return(gw, p))),
    ("answers pings only", reads_row(fault={"swallow_requests": True}, readers=1, every=0.2, length=14,
                                     after=lambda gw, p: reads_after_return(gw, p, {"swallow_requests": None}))),
    ("heads, no answers", reads_row(fault={"swallow_requests": {"notifications": True}}, readers=1, every=0.2,
                                    length=14,
                                    after=lambda gw, p: reads_after_return(gw, p, {"swallow_requests": None}))),
    *[(f"heads, no answers {t} s", reads_row(fault={"swallow_requests": {"notifications": True}}, readers=1,
                                             every=0.2, length=t,
                                             after=lambda gw, p: reads_after_return(gw, p, {"swallow_requests": None})))
      for t in (1, 4, 6, 9)],
    *[(f"hangs the upgrade {t} s", reads_row(fault={"hang_upgrade": True}, disconnect=True, readers=1, every=0.5,
                                             length=t,
                                             after=lambda gw, p: reads_after_return(gw, p, {"hang_upgrade": None})))
      for t in (5, 13)],
    ("hangs the upgrade", reads_row(fault={"hang_upgrade": True}, disconnect=True, readers=1, every=0.5, length=10,
                                    after=lambda gw, p: reads_after_return(gw, p, {"hang_upgrade": None}))),
    *[(f"starts {d} s after", start_row(d)) for d in (0, 10, 19.5, 25)],
    ("a block every 6 s, idle", idle_row(6.0, 1, 5)),
    ("3 blocks every 18 s, idle", idle_row(18.0, 3, 3)),
    ("another genesis", reads_row(restart={"chain": "other", "down_ms": 200, "blocks": 12}, readers=1, every=0.25)),
    ("finality 40 behind", submit_row({"finality_lag": 40}, finalize_after=3, blocks_first=40)),
    ("nonce 35 s late", submit_row({"latency_ms": {"system_accountNextIndex": 35000}})),
    ("nonce error", submit_row({"methods": {"system_accountNextIndex": {"message": "nonce busy"}}})),
    ("submission answer lost", submit_row({"lose_submit_answer": {"times": 1, "close_after_ms": 50}})),
]


def main():
    args = sys.argv[1:]
    a = os.environ.get("BIN_A") or (args.pop(0) if args else None)
    b = os.environ.get("BIN_B") or (args.pop(0) if args else None)
    if not a or not b:
        raise SystemExit(__doc__)
    a, b = os.path.abspath(a), os.path.abspath(b)
    for binary in (a, b):
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"no gateway binary at {binary}")
    rows = [r for r in ROWS if not args or any(part in r[0] for part in args)]
    cols = ["served", "hold", "conn/s", "req/blk", "stale", "log", "setup", "verdict"]
    print(f"A = {a}\nB = {b}")
    print(f"{'row':28}  " + "  ".join(f"{c + ' A':>11} {c + ' B':>11}" for c in cols), flush=True)
    for name, run in rows:
        got = [run(a), run(b)]
        print(f"{name:28}  " + "  ".join(f"{got[0][c]:>11} {got[1][c]:>11}" for c in cols), flush=True)


if __name__ == "__main__":
    main()
