"""What the Python benchmarks share: ports, HTTP, memory, the loopback game
node and the gateway on its rpc backend."""
import json, os, socket, subprocess, time, urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def gateway_binary(argv):
    """The vorn-standalone-api of the build folder named first on the command line (default build/release)."""
    build = argv[1] if len(argv) > 1 else os.path.join(root, "build", "release")
    return os.path.abspath(os.path.join(build, "vorn-standalone-api"))


def stats(xs, digits=1, p90=False):
    """min, median, (p90,) max of `xs` as text."""
    xs = sorted(xs)
    parts = [("min", xs[0]), ("median", xs[len(xs) // 2])]
    if p90:
        parts.append(("p90", xs[int(len(xs) * 0.9)]))
    parts.append(("max", xs[-1]))
    return " ".join(f"{name} {value:.{digits}f}" for name, value in parts)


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


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_node(world="native"):
    """The test node on a free port, with one of its example worlds; (process, port)."""
    world_file = os.path.join(root, "tests", "fakenode", "worlds", world + ".json")
    p = subprocess.Popen(["node", os.path.join(root, "tests", "fakenode", "fakenode.mjs"), "--world", world_file,
                          "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    return p, int(line.rsplit(":", 1)[1])


def start_gateway(gateway, node_port, sandbox):
    """The gateway on the node, native flavour, signer //Alice; (process, port, seconds to its listen line)."""
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": sandbox, "NO_COLOR": "1", "VORN_SIGNER_URI": "//Alice"}
    t0 = time.perf_counter()
    p = subprocess.Popen([gateway, "--chain-backend", "rpc", "--runtime-mode", "native", "--ws-url",
                          f"ws://127.0.0.1:{node_port}", "--bind", f"127.0.0.1:{port}"], cwd=sandbox, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        if "standalone.listen" in line:
            return p, port, time.perf_counter() - t0
    raise SystemExit("the gateway ended before listening")
