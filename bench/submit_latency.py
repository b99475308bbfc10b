#!/usr/bin/env python3
"""Submission latency through the gateway against the loopback game node (not a test).

  bench/submit_latency.py [build-dir]      (default build/release)

ROUNDS (default 200) heartbeats, one at a time, through POST /v1/agents/7/submit
on the rpc backend (native flavour, signer //Alice), the node finalizing each at
once. For each: the time from the request leaving this client to the
author_submitAndWatchExtrinsic request reaching the node (both clocks are this
machine's wall clock), and the whole answer time. The share of signing in the
first comes from bench_chain_codec (SignatureOnly1000, Sign1000).
"""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
gateway = os.path.abspath(os.path.join(build, "vorn-standalone-api"))
rounds = int(os.environ.get("ROUNDS", "200"))
world_file = os.path.join(root, "tests", "fakenode", "worlds", "native.json")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def http(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.loads(r.read())


def stats(xs):
    xs = sorted(xs)
    return (f"min {xs[0]:.2f} median {xs[len(xs) // 2]:.2f} p90 {xs[int(len(xs) * 0.9)]:.2f} "
            f"max {xs[-1]:.2f}")


def main():
    if not os.access(gateway, os.X_OK):
        raise SystemExit(f"build {gateway} first (a Release build)")
    node = subprocess.Popen(["node", os.path.join(root, "tests", "fakenode", "fakenode.mjs"), "--world", world_file,
                             "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    node_port = int(node.stdout.readline().rsplit(":", 1)[1])
    sandbox = tempfile.mkdtemp()
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": sandbox, "NO_COLOR": "1", "VORN_SIGNER_URI": "//Alice"}
    gw = subprocess.Popen([gateway, "--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url",
                           f"ws://127.0.0.1:{node_port}", "--bind", f"127.0.0.1:{port}"], cwd=sandbox, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in gw.stdout:
            if "standalone.listen" in line:
                break
        subprocess.Popen(["cat"], stdin=gw.stdout, stdout=subprocess.DEVNULL)
        body = {"agent_id": "7", "action": "submit_heartbeat", "payload": {}}
        to_wire, answers = [], []
        for _ in range(rounds):
            http("POST", f"http://127.0.0.1:{node_port}/control/requests")
            sent = time.time() * 1000
            t0 = time.perf_counter()
            got = http("POST", f"http://127.0.0.1:{port}/v1/agents/7/submit", body)
            answers.append((time.perf_counter() - t0) * 1000)
            if not got.get("accepted"):
                raise SystemExit(f"not accepted: {got}")
            log = http("GET", f"http://127.0.0.1:{node_port}/control/requests")["requests"]
            arrived = [r["wall_ms"] for r in log if r["method"] == "author_submitAndWatchExtrinsic"]
            to_wire.append(arrived[0] - sent)
        print(f"{rounds} submissions, one at a time")
        print(f"HTTP request to extrinsic on the wire (ms): {stats(to_wire)}")
        print(f"HTTP request to answer (ms):               {stats(answers)}")
    finally:
        gw.send_signal(signal.SIGINT)
        gw.wait()
        node.kill()
        shutil.rmtree(sandbox, ignore_errors=True)


main()
