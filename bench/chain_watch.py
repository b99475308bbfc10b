#!/usr/bin/env python3
"""Chain benchmarks of the gateway against the loopback game node (not a test).

  bench/chain_watch.py [build-dir]      (default build/release)

1. connect-to-listen: time from exec to the listen line on the rpc backend,
   ROUNDS starts (default 10), each with a fresh sandbox;
2. watcher throughput: blocks of 300 Message events finalized by the node as
   fast as it can make them; messages per second until the newest is served;
3. memory: the gateway's RSS before and after 10,000 finalized blocks.
"""
import os, shutil, signal, subprocess, sys, tempfile, time

from benchlib import gateway_binary, http, rss_kib, start_gateway, start_node, stats

gateway = gateway_binary(sys.argv)
rounds = int(os.environ.get("ROUNDS", "10"))


def newest_block(port):
    got = http("GET", f"http://127.0.0.1:{port}/v1/messages/recent?limit=1")
    return got[0]["block"] if got else 0


def main():
    if not os.access(gateway, os.X_OK):
        raise SystemExit(f"build {gateway} first (a Release build)")
    node, node_port = start_node()
    sandbox = tempfile.mkdtemp()
    try:
        times = []
        for _ in range(rounds):
            d = tempfile.mkdtemp(dir=sandbox)
            p, _, t = start_gateway(gateway, node_port, d)
            times.append(t * 1000)
            p.send_signal(signal.SIGINT)
            p.wait()
        print(f"connect-to-listen (ms, {rounds} starts): {stats(times)}")

        p, port, _ = start_gateway(gateway, node_port, tempfile.mkdtemp(dir=sandbox))
        # Drain the pipe so the gateway never blocks on its log.
        subprocess.Popen(["cat"], stdin=p.stdout, stdout=subprocess.DEVNULL)
        for n_blocks in (50, 200):
            t0 = time.perf_counter()
            bulk = http("POST", f"http://127.0.0.1:{node_port}/control/bulk",
                        {"blocks": n_blocks, "messages_per_block": 300})
            made = time.perf_counter() - t0
            while newest_block(port) < bulk["last"]:
                time.sleep(0.005)
            took = time.perf_counter() - t0
            print(f"watcher: {n_blocks} blocks x 300 messages: {n_blocks * 300 / took:,.0f} messages/s "
                  f"({n_blocks / took:,.0f} blocks/s; the node took {made:.2f} s of {took:.2f} s to make them)")

        before = rss_kib(p.pid)
        t0 = time.perf_counter()
        last = None
        for _ in range(10):
            last = http("POST", f"http://127.0.0.1:{node_port}/control/bulk",
                        {"blocks": 1000, "messages_per_block": 1})["last"]
        while newest_block(port) < last:
            time.sleep(0.05)
        took = time.perf_counter() - t0
        after = rss_kib(p.pid)
        print(f"memory: RSS {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after 10,000 more finalized blocks "
              f"({10000 / took:,.0f} blocks/s)")
        p.send_signal(signal.SIGINT)
        p.wait()
    finally:
        node.kill()
        shutil.rmtree(sandbox, ignore_errors=True)


main()
