#!/usr/bin/env python3
"""Submission latency through the gateway against the loopback game node (not a test).

  bench/submit_latency.py [build-dir]      (default build/release)

ROUNDS (default 200) heartbeats (LATENCY ms of node latency, default 0), one at a time, through POST /v1/agents/7/submit
on the rpc backend (native flavour, signer //Alice), the node finalizing each at
once. For each: the time from the request leaving this client to the
author_submitAndWatchExtrinsic request reaching the node (both clocks are this
machine's wall clock), and the whole answer time. The share of signing in the
first comes from bench_chain_codec (SignatureOnly1000, Sign1000). COLD=1 has
the node finalize a new block before each (and waits for the gateway to take
it), so that the snapshot the action is checked against is read afresh.
"""
import os, shutil, signal, subprocess, sys, tempfile, time

from benchlib import gateway_binary, http, start_gateway, start_node, stats

gateway = gateway_binary(sys.argv)
rounds = int(os.environ.get("ROUNDS", "200"))
# Milliseconds the node waits before each answer (its latency_ms fault).
latency = float(os.environ.get("LATENCY", "0"))
cold = os.environ.get("COLD", "0") == "1"


def main():
    if not os.access(gateway, os.X_OK):
        raise SystemExit(f"build {gateway} first (a Release build)")
    node, node_port = start_node()
    sandbox = tempfile.mkdtemp()
    gw, port, _ = start_gateway(gateway, node_port, sandbox)
    try:
        subprocess.Popen(["cat"], stdin=gw.stdout, stdout=subprocess.DEVNULL)
        if latency:
            http("POST", f"http://127.0.0.1:{node_port}/control/faults", {"latency_ms": latency})
        body = {"agent_id": "7", "action": "submit_heartbeat", "payload": {}}
        to_wire, answers = [], []
        probe = {"jsonrpc": "2.0", "id": 1, "method": "system_chain", "params": []}
        for _ in range(rounds):
            if cold:
                http("POST", f"http://127.0.0.1:{node_port}/control/blocks", {"blocks": [{}]})
                time.sleep(0.3)
            http("POST", f"http://127.0.0.1:{node_port}/control/requests")
            # The node's clock times both arrivals, so no two clocks are
            # compared: a probe just before the submit request marks its
            # moment (late by the probe's one-way loopback trip, ~0.1 ms).
            t_probe = time.perf_counter()
            http("POST", f"http://127.0.0.1:{node_port}/", probe)
            t0 = time.perf_counter()
            got = http("POST", f"http://127.0.0.1:{port}/v1/agents/7/submit", body)
            answers.append((time.perf_counter() - t0) * 1000)
            if not got.get("accepted"):
                raise SystemExit(f"not accepted: {got}")
            log = http("GET", f"http://127.0.0.1:{node_port}/control/requests")["requests"]
            at = {r["method"]: r["time_ms"] for r in reversed(log)}
            sent = at["system_chain"] + (t0 - t_probe) * 1000
            to_wire.append(at["author_submitAndWatchExtrinsic"] - sent)
        print(f"{rounds} {'cold ' if cold else ''}submissions, one at a time, the node answering after {latency:g} ms")
        print(f"HTTP request to extrinsic on the wire (ms): {stats(to_wire, 2, p90=True)}")
        print(f"HTTP request to answer (ms):               {stats(answers, 2, p90=True)}")
    finally:
        gw.send_signal(signal.SIGINT)
        gw.wait()
        node.kill()
        shutil.rmtree(sandbox, ignore_errors=True)


main()
