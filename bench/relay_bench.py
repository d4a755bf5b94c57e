#!/usr/bin/env python3
"""Relay benchmark: a ping through `norl mcp --stdio` against the same ping
posted straight to the MCP endpoint, in one run.

Builds norl (Release), starts `norl mcp --stdio` in host mode on a fresh
data directory with one approved client, and alternates the two ways of
asking: a ping line through the runner (which checks that the listener on
the port is this user's, then posts it to its own endpoint on a new loopback
connection) and the same ping posted directly on a new connection. The
runner's overhead is the difference of the median round trips.

It measures twice: on the machine as it is, then with many extra sockets in
TIME_WAIT on loopback (made by a bounded loop of connect and close against a
listener of its own, which closes first so that the waiting sockets sit on
its side). Those used to slow the runner down, because the same-user check
had the kernel print every socket of the machine.

Never run as a test: timings depend on the machine and what else runs on it.
The MCP port 11436 must be free; the run holds the lock that the tests take
for that port.

    bench/relay_bench.py [--pings 500] [--time-wait 20000] [--binary PATH]
"""
import argparse
import fcntl
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
PORT = 11436
PORT_LOCK = "/tmp/norl-test-port-11436.lock"
TOKEN = "bench-client-token-0123456789"
PING = b'{"id":1,"jsonrpc":"2.0","method":"ping"}'


def log(message):
    print(message, file=sys.stderr, flush=True)


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DNORL_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "norl"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "norl")


def port_is_free():
    with socket.socket() as probe:
        probe.settimeout(0.2)
        return probe.connect_ex(("127.0.0.1", PORT)) != 0


def start_runner(binary, data_dir):
    with open(os.path.join(data_dir, "norl-mcp.json"), "w") as clients:
        json.dump({"enabled": True, "clients": [{"id": "bench", "name": "Bench", "token": TOKEN}]}, clients)
    os.chmod(os.path.join(data_dir, "norl-mcp.json"), 0o600)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": data_dir, "NORL_MCP_TOKEN": TOKEN,
           "NORL_MCP_DATA_DIR": data_dir}
    runner = subprocess.Popen([binary, "mcp", "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    if ping_through_runner(runner) is None:
        raise RuntimeError("the runner did not answer the first ping")
    return runner


def ping_through_runner(runner):
    """One ping line through the runner; its round trip in seconds."""
    started = time.perf_counter()
    runner.stdin.write(PING + b"\n")
    runner.stdin.flush()
    reply = runner.stdout.readline()
    elapsed = time.perf_counter() - started
    return elapsed if b'"result"' in reply else None


DIRECT_REQUEST = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                  b"Accept: application/json, text/event-stream\r\nMcp-Protocol-Version: 2025-06-18\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (PORT, TOKEN.encode(), len(PING), PING))


def ping_direct():
    """The same ping posted straight to the endpoint on a new connection, as
    the runner does; its round trip in seconds."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PORT)) as connection:
        connection.sendall(DIRECT_REQUEST)
        reply = b""
        while chunk := connection.recv(65536):  # the endpoint closes after its answer
            reply += chunk
    elapsed = time.perf_counter() - started
    return elapsed if reply.startswith(b"HTTP/1.1 200") else None


def measure(runner, pings):
    """Alternates the two ways, so that both see the same machine."""
    through, direct = [], []
    for _ in range(pings):
        through.append(ping_through_runner(runner))
        direct.append(ping_direct())
    if None in through or None in direct:
        raise RuntimeError("a ping failed")
    return through, direct


def sockets_in_time_wait():
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("tw") + 1])
    return 0


def make_time_wait(count, listeners=4):
    """Leaves `count` closed connections in TIME_WAIT on 127.0.0.1, on the
    side of listeners of ours that close each accepted connection at once.
    The kernel hands out only half the ephemeral ports for connects, so one
    listener alone would see client ports come round again (reopening their
    TIME_WAIT sockets) before 20000."""
    servers = []
    for index in range(listeners):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(512)
        share = count // listeners + (1 if index < count % listeners else 0)
        servers.append((listener, share))

    def serve(listener, share):
        for _ in range(share):
            accepted, _ = listener.accept()
            accepted.close()
        listener.close()

    threads = [threading.Thread(target=serve, args=server) for server in servers]
    for thread in threads:
        thread.start()
    for listener, share in servers:
        address = listener.getsockname()
        for _ in range(share):
            with socket.create_connection(address) as client:
                client.recv(1)  # the server's close
    for thread in threads:
        thread.join()


def report(label, through, direct):
    through_ms = statistics.median(through) * 1000
    direct_ms = statistics.median(direct) * 1000
    p90 = lambda values: sorted(values)[int(len(values) * 0.9)] * 1000
    print(f"{label}: runner median {through_ms:.3f} ms (p90 {p90(through):.3f}), "
          f"direct median {direct_ms:.3f} ms (p90 {p90(direct):.3f}), "
          f"overhead {through_ms - direct_ms:.3f} ms, TIME_WAIT sockets on the machine {sockets_in_time_wait()}")
    return through_ms - direct_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pings", type=int, default=500)
    parser.add_argument("--time-wait", type=int, default=20000)
    parser.add_argument("--binary", help="a norl binary to measure instead of building one")
    args = parser.parse_args()

    binary = args.binary or build()
    with open(PORT_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not port_is_free():
            sys.exit(f"Something listens on 127.0.0.1:{PORT}; stop it first.")
        with tempfile.TemporaryDirectory(prefix="norl-relay-bench-") as data_dir:
            os.chmod(data_dir, 0o700)
            runner = start_runner(binary, data_dir)
            try:
                measure(runner, 50)  # warm-up
                overheads = [report("as the machine is", *measure(runner, args.pings))]
                log(f"making {args.time_wait} sockets in TIME_WAIT ...")
                make_time_wait(args.time_wait)
                overheads.append(report(f"with {args.time_wait} more in TIME_WAIT", *measure(runner, args.pings)))
            finally:
                runner.stdin.close()
                runner.wait(timeout=30)
    worst = max(overheads)
    print(f"largest overhead {worst:.3f} ms: {'within' if worst <= 1.0 else 'OVER'} the 1 ms budget")


if __name__ == "__main__":
    main()
