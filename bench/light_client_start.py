#!/usr/bin/env python3
"""Light-client start-up of the gateway, offline (not a test).

  bench/light_client_start.py [build-dir]      (default build/release)

Starts the gateway ROUNDS times (default 5) on the light-client backend with a
real public chain specification (SPEC, default paseo, from
tests/peers/known-chains) and a loopback boot node nobody serves, and reports:
1. exec to "light client started" (the bridge has added the chain) and exec to
   "light client answering" (its first JSON-RPC answer), median and range;
2. RSS of the gateway, of the bridge and of both, sampled every second for
   WAIT seconds (default 20) of the wait for a first finalized block: the
   largest sample and the last one.
"""
import os, signal, statistics, subprocess, sys, tempfile, time

from benchlib import free_port, gateway_binary, root, rss_kib

gateway = gateway_binary(sys.argv)
rounds = int(os.environ.get("ROUNDS", "5"))
wait = int(os.environ.get("WAIT", "20"))
spec_name = os.environ.get("SPEC", "paseo")
peer = "12D3KooWKer94o1REDPtAhjtYR4SdLehnSrN8PEhBnZm5NBoCrMC"


def main():
    spec = subprocess.run(["node", os.path.join(root, "tests", "peers", "known-chains", "spec.mjs"), spec_name],
                          check=True, capture_output=True, text=True).stdout
    started, answering, peaks, lasts = [], [], [], []
    for r in range(rounds):
        with tempfile.TemporaryDirectory() as sandbox:
            path = os.path.join(sandbox, "spec.json")
            with open(path, "w") as f:
                f.write(spec)
            env = {"PATH": os.environ["PATH"], "HOME": sandbox, "NO_COLOR": "1", "VORN_SIGNER_URI": "//Morva"}
            args = [gateway, "--chain-backend", "light", "--chain-spec-path", path, "--bootnodes",
                    f"/ip4/127.0.0.1/tcp/{free_port()}/p2p/{peer}", "--bind", f"127.0.0.1:{free_port()}"]
            t0 = time.perf_counter()
            p = subprocess.Popen(args, cwd=sandbox, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
            bridge = None
            for line in p.stdout:
                if "light client started" in line:
                    started.append(time.perf_counter() - t0)
                    bridge = int(line.split("pid=")[1].split()[0])
                if "light client answering" in line:
                    answering.append(time.perf_counter() - t0)
                    break
            samples = []
            for _ in range(wait):
                time.sleep(1)
                g, b = rss_kib(p.pid), rss_kib(bridge)
                samples.append((g, b))
            peak = max(samples, key=lambda s: s[0] + s[1])
            peaks.append(peak)
            lasts.append(samples[-1])
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
            print(f"round {r + 1}: started {started[-1] * 1000:.0f} ms, answering {answering[-1] * 1000:.0f} ms, "
                  f"RSS gateway {samples[-1][0] / 1024:.0f} MiB + bridge {samples[-1][1] / 1024:.0f} MiB", flush=True)

    def ms(xs):
        return f"median {statistics.median(xs) * 1000:.0f} ms (min {min(xs) * 1000:.0f}, max {max(xs) * 1000:.0f})"

    print(f"spec {spec_name} ({len(spec)} bytes), {rounds} rounds, {os.path.dirname(gateway)}")
    print(f"exec -> light client started:   {ms(started)}")
    print(f"exec -> light client answering: {ms(answering)}")
    for name, xs in (("largest", peaks), ("after %d s" % wait, lasts)):
        g = statistics.median(x[0] for x in xs) / 1024
        b = statistics.median(x[1] for x in xs) / 1024
        print(f"RSS {name:>10}: gateway {g:.0f} MiB, bridge {b:.0f} MiB, together {g + b:.0f} MiB (median of rounds)")


if __name__ == "__main__":
    main()
