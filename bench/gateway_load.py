#!/usr/bin/env python3
"""Load and memory figures of the real zervad on loopback, each printed as a ratio measured in this run:

  health      GET /health requests per second of zervad / of nginx (keepalive_timeout 0, so both close per
              request), the same wrk command against both;
  loaded      the same with 100 slow buffered /v1/chat/completions in flight (a fake agent that waits on a
              gate file), against nginx and against the idle figure;
  websockets  resident memory of zervad with 1,000 idle authenticated WebSocket connections;
  storm       idle resident memory after three rounds of 16 MiB WebSocket messages and 50 MB bodies, against
              idle resident memory at start;
  scaling     GET /health requests per second against nginx (worker_processes auto, keepalive_timeout 0) with
              wrk -t1 -c16, -t2 -c32 and -t4 -c64;
  wsrtt       WebSocket JSON-RPC round trip p50 / p99 with 1 and 100 sockets (bench/ws_client_bench), against
              a Node `ws` echo server (bench/ws_echo_server.js) when node and ws are found, else alone;
  wsprocs     the same round trip from 1, 2 and 4 client processes of one socket each, p50 as a ratio to Node
              `ws`'s (lower is better), beside the floor: a server that only receives and sends on a spinning
              thread (bench/ws_echo_floor_bench);
  sessions    with 10,000 stored sessions (4 messages each): start until /health answers, until the first
              session list answers, session list of 50 (p50, p99) and a search that finds nothing (p50),
              /health taken the same way beside them, and resident memory after the load;
  idle        resident memory one second after start.

With --before <zervad>, every figure is also measured for that binary in the same run and the after/before
ratio printed. With --runs N, scaling, wsrtt and sessions measure every binary (and its peer) N times, taking
turns, and print each run's figures and their medians: on a shared machine a single run is mostly noise.

Usage: bench/gateway_load.py [--before <zervad>] [--runs N] <zervad> [seconds] [figure ...]
       (bench/gateway_load.sh installs nginx and wrk)
Clients spread over 127.0.0.0/8 source addresses: the gateway admits 64 connections per peer address.
"""
import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
DEADLINE = 60.0
WRK_CONNECTIONS = 32  # one source address: below the per-peer cap with room for sockets still closing


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


def source_address(i, per_address=50):
    """127.0.0.(10 + i // per_address): a fresh peer address every `per_address` clients."""
    return "127.0.0.%d" % (10 + i // per_address)


def connect(port, source="127.0.0.1"):
    sock = socket.socket()
    sock.settimeout(DEADLINE)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def http(port, method, path, headers=None, body=b"", source="127.0.0.1"):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (method, path, len(body))
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    with connect(port, source) as sock:
        sock.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[1]


def masked(opcode, payload):
    length = len(payload)
    if length < 126:
        header = bytes([0x80 | opcode, 0x80 | length])
    elif length < 65536:
        header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", length)
    else:
        header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", length)
    mask = os.urandom(4)
    key = (mask * (length // 4 + 1))[:length]
    data = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big") if length else b""
    return header + mask + data


WORDS = ("build parser socket render cache thread index folder commit branch review merge patch test "
         "retry timeout buffer stream agent model prompt token session window layout button").split()


def write_sessions(root, count, agent):
    """`count` session files in the gateway's disk form, four messages of about 120 characters each."""
    folder = os.path.join(root, "sessions")
    os.makedirs(folder)
    for i in range(count):
        sid = "bench-%06d" % i
        stamp = "2025-%02d-%02dT%02d:%02d:%02dZ" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i // 60) % 60)
        messages = []
        for k in range(4):
            text = " ".join(WORDS[(i * 7 + k * 3 + w) % len(WORDS)] for w in range(18))
            messages.append({"id": "%s-m%d" % (sid, k), "role": "user" if k % 2 == 0 else "assistant",
                             "content": text, "createdAt": stamp})
        session = {"id": sid, "agentID": agent, "title": "Session %d about %s" % (i, WORDS[i % len(WORDS)]),
                   "cwd": "/home/u/project-%d" % (i % 20), "model": "", "provider": agent,
                   "createdAt": stamp, "updatedAt": stamp, "revision": 5, "generation": 1,
                   "messages": messages}
        with open(os.path.join(folder, sid + ".json"), "w") as f:
            json.dump(session, f, indent=2)


class Gateway:
    def __init__(self, zervad, sessions=0, cpus=None):
        self.home = tempfile.mkdtemp(prefix="zerva-bench-")
        self.token = "bench-token-0123456789"
        root = os.path.join(self.home, ".config", "Zerva")
        os.makedirs(root)
        if sessions:
            write_sessions(root, sessions, "slow")
        agent = {"id": "slow", "kind": "claudeCode", "displayName": "slow", "enabled": True, "autoApprove": True,
                 "binaryPath": os.path.join(FIXTURES, "fake-claude-slow"), "mode": "claudeStreamJSON",
                 "defaultModel": "sonnet", "availableModels": ["sonnet"]}
        policy = {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 100000, "serializePerAccount": False}
        with open(os.path.join(root, "config.json"), "w") as f:
            json.dump({"pairingToken": self.token, "allowLANNoAuth": False, "agents": [agent],
                       "safetyPolicy": policy}, f)
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        env["HOME"] = self.home
        started = time.monotonic()
        self.started = started
        pinned = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(pinned + [zervad, "--port", str(self.port)], env=env, cwd=self.home,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                if http(self.port, "GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("zervad did not start")
            time.sleep(0.002)
        self.start_ms = (time.monotonic() - started) * 1000

    def since_start_ms(self):
        return (time.monotonic() - self.started) * 1000

    def auth(self):
        return {"Authorization": "Bearer " + self.token}

    def websocket(self, source):
        status, body = http(self.port, "POST", "/api/auth/ws-ticket", self.auth(), source=source)
        assert status == 200, body
        ticket = json.loads(body)["ticket"]
        sock = connect(self.port, source)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /?ticket=%s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (ticket, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(4096)
        assert b" 101 " in head.split(b"\r\n", 1)[0], head
        return sock

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Nginx:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zerva-bench-nginx-")
        self.port = free_port()
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w") as f:
            f.write("""daemon off; worker_processes auto; pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 4096; }
http { access_log off; keepalive_timeout 0; client_body_temp_path %(d)s; proxy_temp_path %(d)s;
  fastcgi_temp_path %(d)s; uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
  server { listen 127.0.0.1:%(p)d; location /health { default_type application/json;
    return 200 '{"ok":true,"service":"zerva"}'; } } }
""" % {"d": self.dir, "p": self.port})
        self.proc = subprocess.Popen(["nginx", "-c", config, "-p", self.dir], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("nginx did not start")
                time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=DEADLINE)
        shutil.rmtree(self.dir, ignore_errors=True)


def wrk(port, seconds, threads=2, connections=WRK_CONNECTIONS, name=""):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                          "http://127.0.0.1:%d/health" % port], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not match:
        raise SystemExit("wrk gave no figure:\n" + out)
    refused = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if refused:
        print("  (wrk%s: %s answers were not 200)" % (" against " + name if name else "", refused.group(1)))
    return float(match.group(1))


def health(gateway, nginx, seconds):
    zerva_rps = wrk(gateway.port, seconds)
    nginx_rps = wrk(nginx.port, seconds)
    print("health: zervad %.0f req/s, nginx %.0f req/s, ratio %.3f" % (zerva_rps, nginx_rps, zerva_rps / nginx_rps))
    return zerva_rps, nginx_rps


def loaded(gateway, nginx, seconds, idle):
    count = 100
    results = []

    def completion(i):
        body = json.dumps({"model": "slow/sonnet", "stream": False,
                           "messages": [{"role": "user", "content": "gate:b%d" % i}]}).encode()
        try:
            results.append(http(gateway.port, "POST", "/v1/chat/completions",
                                dict(gateway.auth(), **{"Content-Type": "application/json"}), body,
                                source=source_address(i))[0])
        except OSError as error:
            results.append(str(error))

    threads = [threading.Thread(target=completion, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    log = os.path.join(gateway.home, "fake-claude-slow.log")
    deadline = time.monotonic() + DEADLINE
    started = 0
    while time.monotonic() < deadline:
        started = sum(1 for _ in open(log)) if os.path.exists(log) else 0
        if started >= count:
            break
        time.sleep(0.1)
    zerva_rps = wrk(gateway.port, seconds)
    nginx_rps = wrk(nginx.port, seconds)
    for i in range(count):
        open(os.path.join(gateway.home, "gate-b%d" % i), "w").close()
    for thread in threads:
        thread.join(DEADLINE)
    ok = sum(1 for r in results if r == 200)
    print("loaded (%d of %d turns running, %d answered 200): zervad %.0f req/s, nginx %.0f req/s, "
          "ratio to nginx %.3f, ratio to idle zervad %.3f" %
          (started, count, ok, zerva_rps, nginx_rps, zerva_rps / nginx_rps, zerva_rps / idle))


def websockets(gateway):
    count = 1000
    before = rss_kib(gateway.proc.pid)
    sockets = [gateway.websocket(source_address(i)) for i in range(count)]
    time.sleep(1.0)  # let the first frames and registrations settle before reading the figure
    after = rss_kib(gateway.proc.pid)
    print("websockets: RSS %d KiB idle, %d KiB with %d connections: %.1f KiB per connection, ratio %.3f" %
          (before, after, count, (after - before) / count, after / before))
    for sock in sockets:
        sock.close()


def storm(gateway):
    def idle_rss():
        time.sleep(1.5)  # connections closed and buffers freed: what stays is kept memory
        return rss_kib(gateway.proc.pid)

    # One handshake first: libraries opened on first use (OpenSSL for the accept key) are not kept memory.
    gateway.websocket("127.0.0.2").close()
    start = idle_rss()
    message = masked(1, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "no.such.method",
                                    "params": {"pad": "m" * (16 * 1024 * 1024 - 100)}}).encode())
    body = json.dumps({"session_id": "none", "pad": "b" * (50 * 1000 * 1000 - 40)}).encode()
    rounds = []
    for _ in range(3):
        for _ in range(4):
            sock = gateway.websocket("127.0.0.2")
            sock.sendall(message)
            sock.recv(65536)
            sock.close()
        for _ in range(3):
            http(gateway.port, "POST", "/api/chat/interrupt", dict(gateway.auth(), **{"Content-Type": "application/json"}),
                 body, source="127.0.0.3")
        rounds.append(idle_rss())
    print("storm: idle RSS %d KiB at start, after rounds %s KiB; last - start %+d KiB (goal within 2048), "
          "ratio %.3f" % (start, ", ".join(str(r) for r in rounds), rounds[-1] - start, rounds[-1] / start))


SCALING = ((1, 16), (2, 32), (4, 64))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def scaling(gateways, nginx, seconds, runs=1):
    for threads, connections in SCALING:
        ratios = {name: [] for name, _ in gateways}
        for run in range(runs):
            line = []
            for name, gateway in gateways:
                zerva_rps = wrk(gateway.port, seconds, threads, connections, name)
                nginx_rps = wrk(nginx.port, seconds, threads, connections, "nginx")
                ratios[name].append(zerva_rps / nginx_rps)
                line.append("%s %.0f req/s vs nginx %.0f, ratio %.2f" % (name, zerva_rps, nginx_rps,
                                                                       zerva_rps / nginx_rps))
            print("scaling -t%d -c%d%s: %s (goal at -t4 -c64: ratio >= 1.0)" %
                  (threads, connections, " run %d" % (run + 1) if runs > 1 else "", "; ".join(line)))
        if runs > 1:
            print("scaling -t%d -c%d median of %d runs: %s" % (threads, connections, runs, "; ".join(
                "%s ratio %.2f" % (name, median(values)) for name, values in ratios.items())))


def ws_client(build, port, sockets, rounds, token=""):
    program = os.path.join(build, "bench", "ws_client_bench")
    out = subprocess.run([program, str(port), str(sockets), str(rounds)] + ([token] if token else []),
                         capture_output=True, text=True, timeout=300).stdout
    match = re.search(r"median ([\d.]+) p99 ([\d.]+)", out)
    if not match:
        raise SystemExit("ws_client_bench gave no figure: " + out)
    return float(match.group(1)), float(match.group(2))


class EchoPeer:
    """A WebSocket echo server started for a round-trip figure; it prints "port N" once listening."""
    token = ""  # asks for no login

    def __init__(self, command, env=None):
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            self.proc.kill()
            raise OSError("no echo server: " + " ".join(command))
        self.port = int(line.split()[1])

    def rss(self):
        return rss_kib(self.proc.pid)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=DEADLINE)


class NodeEcho(EchoPeer):
    def __init__(self, build):
        modules = os.path.join(build, "node-clients", "node_modules")
        env = dict(os.environ)
        env["NODE_PATH"] = os.environ.get("NODE_PATH", modules)
        super().__init__(["node", os.path.join(HERE, "ws_echo_server.js")], env)


class FloorEcho(EchoPeer):
    """bench/ws_echo_floor_bench: receive and send on a spinning thread, nothing else."""

    def __init__(self, build):
        super().__init__([os.path.join(build, "bench", "ws_echo_floor_bench")])


def wsrtt(gateways, build, runs=1):
    node = None
    if shutil.which("node"):
        try:
            node = NodeEcho(build)
        except OSError:
            node = None
    try:
        for sockets, rounds in ((1, 3000), (100, 60)):
            ratios = {name: ([], []) for name, _ in gateways}
            for run in range(runs):
                peer = ws_client(build, node.port, sockets, rounds) if node else None
                line = []
                for name, gateway in gateways:
                    p50, p99 = ws_client(build, gateway.port, sockets, rounds, gateway.token)
                    text = "%s p50 %.0f us p99 %.0f us" % (name, p50, p99)
                    if peer:
                        text += " (ratio to node p50 %.2f, p99 %.2f)" % (peer[0] / p50, peer[1] / p99)
                        ratios[name][0].append(peer[0] / p50)
                        ratios[name][1].append(peer[1] / p99)
                    line.append(text)
                peer_text = "node ws p50 %.0f us p99 %.0f us; " % peer if peer else "node ws not found; "
                print("wsrtt %d socket(s)%s: %s%s (goal: ratio >= 1.0)" %
                      (sockets, " run %d" % (run + 1) if runs > 1 else "", peer_text, "; ".join(line)))
            if runs > 1 and node:
                print("wsrtt %d socket(s) median of %d runs: %s" % (sockets, runs, "; ".join(
                    "%s ratio to node p50 %.2f, p99 %.2f" % (name, median(p50s), median(p99s))
                    for name, (p50s, p99s) in ratios.items())))
        if node:
            print("idle node ws echo server RSS %d KiB" % node.rss())
    finally:
        if node:
            node.close()


def ws_clients(build, port, processes, rounds, token=""):
    """`processes` ws_client_bench programs of one socket each, started together: the median of their p50s
    and the largest of their p99s, in microseconds."""
    program = os.path.join(build, "bench", "ws_client_bench")
    procs = [subprocess.Popen([program, str(port), "1", str(rounds)] + ([token] if token else []),
                              stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    p50s, p99s = [], []
    for proc in procs:
        out = proc.communicate(timeout=300)[0]
        match = re.search(r"median ([\d.]+) p99 ([\d.]+)", out)
        if not match:
            raise SystemExit("ws_client_bench gave no figure: " + out)
        p50s.append(float(match.group(1)))
        p99s.append(float(match.group(2)))
    return median(p50s), max(p99s)


def wsprocs(gateways, build, runs=1):
    """The round trip with 1, 2 and 4 client processes of one socket each, as a ratio of this gateway's p50 to
    Node `ws`'s (lower is better). Beside them the floor: a server that only receives and sends on a spinning
    thread (bench/ws_echo_floor_bench), whose ratio is as low as the machine lets any server's go, since the
    client's own system calls and wake-up are in every figure."""
    node = NodeEcho(build)
    floor = FloorEcho(build)
    servers = gateways + [("floor", floor)]
    try:
        for processes in (1, 2, 4):
            ratios = {name: [] for name, _ in servers}
            for run in range(runs):
                peer = ws_clients(build, node.port, processes, 3000)
                line = []
                for name, gateway in servers:
                    p50, p99 = ws_clients(build, gateway.port, processes, 3000, gateway.token)
                    ratios[name].append(p50 / peer[0])
                    line.append("%s p50 %.0f us p99 %.0f us (p50 / node's %.2f)" % (name, p50, p99, p50 / peer[0]))
                print("wsprocs %d client process(es)%s: node ws p50 %.0f us p99 %.0f us; %s (goal: <= 0.5)" %
                      ((processes, " run %d" % (run + 1) if runs > 1 else "") + peer + ("; ".join(line),)))
            if runs > 1:
                print("wsprocs %d client process(es) median of %d runs: %s" % (processes, runs, "; ".join(
                    "%s %.2f" % (name, median(values)) for name, values in ratios.items())))
    finally:
        floor.close()
        node.close()


def latency_ms(port, path, headers, count):
    """(p50, p99) in ms of `count` requests, each on a connection of its own."""
    samples = []
    for _ in range(count):
        began = time.perf_counter()
        status, _ = http(port, "GET", path, headers)
        samples.append((time.perf_counter() - began) * 1000)
        assert status == 200, (path, status)
    samples.sort()
    return samples[len(samples) // 2], samples[min(len(samples) - 1, len(samples) * 99 // 100)]


def sessions(binaries, runs=1):
    """Each binary in turn, `runs` times; then the medians and their after/before ratios. The start is also
    taken on two processors (taskset -c 0,1), where loading the index must not fight itself. "loaded" is the
    time from start until the first session list answers (the sessions may be read after the port opens);
    RSS is taken once that list has answered. /health, asked the same way, is the reference for the list
    and the search."""
    figures = {name: [] for name, _ in binaries}
    for run in range(runs):
        for name, zervad in binaries:
            gateway = Gateway(zervad, sessions=10000)
            try:
                auth = gateway.auth()
                listed = json.loads(http(gateway.port, "GET", "/api/sessions?limit=50", auth)[1])
                loaded_ms = gateway.since_start_ms()
                rss = rss_kib(gateway.proc.pid)
                health_ms, health_p99 = latency_ms(gateway.port, "/health", {}, 1000)
                list_ms, list_p99 = latency_ms(gateway.port, "/api/sessions?limit=50", auth, 1000)
                search_ms, _ = latency_ms(gateway.port, "/api/sessions/search?q=qqzzxnothing", auth, 300)
            finally:
                gateway.close()
            pinned = Gateway(zervad, sessions=10000, cpus="0,1")
            pinned.close()
            figures[name].append((gateway.start_ms, pinned.start_ms, loaded_ms, list_ms, list_p99, search_ms,
                                  health_ms, health_p99, rss))
            print("sessions %s%s (10,000 stored, %d listed of %d): start %.0f ms (goal < 150), on 2 cores %.0f ms, "
                  "loaded %.0f ms, list p50 %.2f ms (goal < 0.5) p99 %.2f ms (goal < 2), no-hit search p50 %.2f ms "
                  "(goal < 2), /health the same way p50 %.2f ms p99 %.2f ms, RSS after the load %d KiB "
                  "(goal < 30720)" % ((name, " run %d" % (run + 1) if runs > 1 else "", len(listed["sessions"]),
                                       listed["total"]) + figures[name][-1]))
    if runs == 1 and len(binaries) == 1:
        return
    labels = ("start", "start on 2 cores", "loaded", "list p50", "list p99", "search p50", "/health p50",
              "/health p99", "RSS")
    medians = {name: [median([r[i] for r in rows]) for i in range(len(labels))] for name, rows in figures.items()}
    for name, values in medians.items():
        print("sessions %s median of %d runs: %s" % (name, runs, ", ".join(
            "%s %.2f" % (label, value) for label, value in zip(labels, values))))
    if "before" in medians:
        print("sessions after/before: %s" % ", ".join(
            "%s %.2f" % (label, a / b) for label, a, b in zip(labels, medians["after"], medians["before"]) if b))


def rss_parts_kib(pid):
    """(anonymous, file-backed) resident KiB: heap and stacks, then the mapped code and data of the binary and
    its libraries."""
    with open("/proc/%d/status" % pid) as f:
        values = {l.split(":")[0]: int(l.split()[1]) for l in f if l.startswith(("RssAnon:", "RssFile:"))}
    return values.get("RssAnon", 0), values.get("RssFile", 0)


def rss_by_mapping_kib(pid):
    """{file name or "[anon]" / "[heap]" / "[stack]": (Rss, Anonymous)} in KiB, summed over its mappings."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].endswith(":"):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                totals.setdefault(name, [0, 0])
            elif fields and fields[0] in ("Rss:", "Anonymous:"):
                totals[name][0 if fields[0] == "Rss:" else 1] += int(fields[1])
    return {k: tuple(v) for k, v in totals.items()}


def idle(binaries):
    for name, zervad in binaries:
        gateway = Gateway(zervad)
        try:
            time.sleep(1.0)
            pid = gateway.proc.pid
            anonymous, mapped = rss_parts_kib(pid)
            print("idle %s: RSS %d KiB (goal < 10240): anonymous %d KiB, mapped files (code and data of the "
                  "binary and its libraries) %d KiB; %d threads" %
                  (name, rss_kib(pid), anonymous, mapped, len(os.listdir("/proc/%d/task" % pid))))
            parts = sorted(rss_by_mapping_kib(pid).items(), key=lambda item: -item[1][0])
            print("  by mapping (Rss KiB, of it anonymous): " +
                  ", ".join("%s %d/%d" % (k, rss, anon) for k, (rss, anon) in parts if rss >= 32))
        finally:
            gateway.close()


def main():
    args = sys.argv[1:]
    before = None
    runs = 1
    while len(args) >= 2 and args[0] in ("--before", "--runs"):
        if args[0] == "--before":
            before = os.path.abspath(args[1])
        else:
            runs = max(1, int(args[1]))
        args = args[2:]
    if not args:
        raise SystemExit(__doc__)
    zervad = os.path.abspath(args[0])
    seconds = int(args[1]) if len(args) > 1 else 10
    figures = args[2:] or ["storm", "health", "loaded", "websockets"]
    build = os.path.dirname(zervad)
    binaries = [("after", zervad)] + ([("before", before)] if before else [])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if "sessions" in figures:
        sessions(binaries, runs)
    if "idle" in figures:
        globals()["idle"](binaries)  # main has a local of that name
    figures = [f for f in figures if f not in ("sessions", "idle")]
    if not figures:
        return
    gateway = Gateway(zervad)
    others = [(name, Gateway(path)) for name, path in binaries[1:]]
    gateways = [("after", gateway)] + others
    nginx = Nginx() if {"health", "loaded", "scaling"} & set(figures) else None
    try:
        idle = None
        for figure in figures:
            if figure == "scaling":
                scaling(gateways, nginx, seconds, runs)
                continue
            if figure == "wsrtt":
                wsrtt(gateways, build, runs)
                continue
            if figure == "wsprocs":
                wsprocs(gateways, build, runs)
                continue
            if figure == "storm":
                storm(gateway)
            elif figure == "health":
                idle, _ = health(gateway, nginx, seconds)
            elif figure == "loaded":
                loaded(gateway, nginx, seconds, idle or health(gateway, nginx, seconds)[0])
            elif figure == "websockets":
                websockets(gateway)
    finally:
        if nginx:
            nginx.close()
        gateway.close()
        for _, other in others:
            other.close()


if __name__ == "__main__":
    main()
