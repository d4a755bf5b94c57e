#!/usr/bin/env python3
"""Generation benchmark: the runtime child against llama.cpp's own server.

Builds both (llama-server through `scripts/bootstrap --with-llama-server`),
generates the 8-layer x 1024-wide Q8_0 model with the tiny-model maker, and
runs the same load against each server: C clients at once, each sending its
share of the same streamed, greedy text completions with a fixed token budget.
Both servers get the same model, slot count, context per slot, thread count
and batch sizes; each run starts a fresh server and warms it with one request
(which also loads the model) before measuring.

Measured per run: aggregate generated tokens per second over the wall-clock
time of the load, time to first token (median and 90th percentile over all
requests) and the server's peak resident memory (VmHWM).

Never run as a test: timings depend on the machine and what else runs on it.

    bench/generation_bench.py [--concurrency 1,4,8] [--requests-per-client 4]
                              [--max-tokens 128] [--repeats 3]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
LLAMA_SERVER = os.path.join(ROOT, "third_party", "llama-server-build", "bin", "llama-server")
TOKEN = "qm-local-" + "0" * 48
SLOT_CONTEXT = 1024
SLOTS_WISHED = 8

BASE_PROMPTS = [
    "Write a short story about a lighthouse keeper who finds a message in a bottle.",
    "Explain, step by step, how a refrigerator keeps food cold, for a curious ten-year-old.",
    "List the main causes of the industrial revolution and describe how each one changed daily life in towns.",
    "A traveller arrives in a city where nobody speaks. Describe the first day of the visit.",
    "Summarise the rules of chess for someone who has only ever played checkers, in plain words.",
    "Describe a busy market at dawn: the sounds, the smells, the people and the first customers.",
    "Give advice to a new gardener who wants to grow tomatoes on a small balcony in a windy place.",
    "Compare travelling by train and by plane across a large country, with their comforts and their costs.",
]


def log(message):
    print(message, file=sys.stderr, flush=True)


def build():
    """The benchmark tree: a Release build that, like the tests, expects the tiny BERT model as its file-search
    model (bench/embeddings_bench.py embeds with it; no real model can be fetched here)."""
    subprocess.run([os.path.join(ROOT, "scripts", "bootstrap"), "--with-llama-server"], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DNORL_TESTS=OFF",
                    "-DNORL_TINY_FILE_SEARCH_MODEL=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "norl", "make_tiny_gguf"], check=True,
                   stdout=subprocess.DEVNULL)


def make_model(folder):
    path = os.path.join(folder, "bench-8x1024-q8_0.gguf")
    subprocess.run([os.path.join(BUILD, "make_tiny_gguf"), path, "--layers", "8", "--width", "1024", "--heads", "16",
                    "--kv-heads", "4", "--ff", "2816", "--quant", "q8_0", "--ctx", "4096"], check=True)
    return path


def peak_memory_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Server:
    """A running server: its process, port and request headers."""

    def __init__(self, process, port, headers):
        self.process, self.port, self.headers = process, port, headers

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def get_json(self, path):
        connection = self.connection()
        connection.request("GET", path, headers=self.headers)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, json.loads(body) if body else None

    def stop(self):
        if self.process.poll() is None:
            if self.process.stdin:
                self.process.stdin.close()
            else:
                self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_ours(model, data_dir, **config_changes):
    """The runtime child serving `model`; `config_changes` replace keys of its configuration line."""
    process = subprocess.Popen([os.path.join(BUILD, "norl"), "--qm-runtime"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    config = {"port": 0, "token": TOKEN, "modelPath": model, "modelSha256": None, "modelId": "bench",
              "embedPath": None, "slots": SLOTS_WISHED, "queue": None, "slotCtx": SLOT_CONTEXT, "idleSecs": 0,
              "dataDir": data_dir}
    config.update(config_changes)
    process.stdin.write((json.dumps(config) + "\n").encode())
    process.stdin.flush()
    ready = json.loads(process.stdout.readline())
    if ready.get("event") != "ready":
        raise RuntimeError(f"the runtime child did not start: {ready}")
    # Status lines are not needed; keep the pipe drained.
    threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
    port = ready["port"]
    return Server(process, port, {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {TOKEN}",
                                  "Content-Type": "application/json"})


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def launch_llama_server(arguments):
    """llama-server on a free loopback port with `arguments`, once its /health answers."""
    port = free_port()
    process = subprocess.Popen([LLAMA_SERVER, "--host", "127.0.0.1", "--port", str(port), "--log-disable"] + arguments,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = Server(process, port, {"Content-Type": "application/json"})
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            if server.get_json("/health")[0] == 200:
                return server
        except (ConnectionError, OSError, json.JSONDecodeError):
            pass
        time.sleep(0.2)
    server.stop()
    raise RuntimeError("llama-server did not start")


def start_llama_server(model, slots, threads):
    return launch_llama_server(
        ["-m", model, "-np", str(slots), "-c", str(slots * SLOT_CONTEXT), "-no-kvu", "-t", str(threads), "-tb",
         str(threads), "-b", "512", "-ub", "512", "-fa", "auto", "--no-cache-prompt", "-cram", "0"])


def streamed_completion(server, prompt, max_tokens):
    """Returns (seconds to the first generated text, generated tokens)."""
    body = json.dumps({"prompt": prompt, "max_tokens": max_tokens, "temperature": 0, "stream": True,
                       "stream_options": {"include_usage": True}})
    connection = server.connection()
    start = time.perf_counter()
    connection.request("POST", "/v1/completions", body=body, headers=server.headers)
    response = connection.getresponse()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {response.read()[:200]!r}")
    first, pieces, usage = None, 0, None
    while True:
        line = response.readline()
        if not line:
            break
        line = line.strip()
        if not line.startswith(b"data: "):
            continue
        payload = line[6:]
        if payload == b"[DONE]":
            break
        chunk = json.loads(payload)
        if chunk.get("usage"):
            usage = chunk["usage"]
        for choice in chunk.get("choices", []):
            if choice.get("text"):
                pieces += 1
                if first is None:
                    first = time.perf_counter() - start
    connection.close()
    tokens = usage["completion_tokens"] if usage else pieces
    return first, tokens


def run_load(server, concurrency, per_client, max_tokens):
    results, errors = [], []
    lock = threading.Lock()

    def client(index):
        for k in range(per_client):
            request = index + k * concurrency
            prompt = f"Request {request}. " + BASE_PROMPTS[request % len(BASE_PROMPTS)]
            try:
                outcome = streamed_completion(server, prompt, max_tokens)
            except Exception as error:  # noqa: BLE001 - any failure spoils the run
                with lock:
                    errors.append(error)
                return
            with lock:
                results.append(outcome)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(concurrency)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError(f"{len(errors)} requests failed, first: {errors[0]}")
    firsts = sorted(r[0] for r in results if r[0] is not None)
    tokens = sum(r[1] for r in results)
    p90 = firsts[min(len(firsts) - 1, int(round(0.9 * (len(firsts) - 1))))] if firsts else float("nan")
    return {"tokens_per_s": tokens / elapsed, "ttft_median": statistics.median(firsts) if firsts else float("nan"),
            "ttft_p90": p90, "tokens": tokens, "peak_mib": peak_memory_mib(server.process.pid)}


def measure(start, concurrency, args):
    server = start()
    try:
        streamed_completion(server, "Warm up.", 8)
        return run_load(server, concurrency, args.requests_per_client, args.max_tokens)
    finally:
        server.stop()


def median_run(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--concurrency", default="1,4,8")
    parser.add_argument("--requests-per-client", type=int, default=4)
    parser.add_argument("--max-tokens", type=int, default=128)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    build()
    work = tempfile.mkdtemp(prefix="norl-bench-")
    try:
        model = make_model(work)
        probe = start_ours(model, work)
        try:
            streamed_completion(probe, "Warm up.", 1)
            slots = len(probe.get_json("/slots")[1]["slots"])
        finally:
            probe.stop()
        threads = min(max(os.cpu_count() // 2, 2), 8)  # the engine's own rule
        log(f"model {os.path.basename(model)}, {slots} slots x {SLOT_CONTEXT} tokens, {threads} threads")

        rows = []
        for concurrency in [int(c) for c in args.concurrency.split(",")]:
            ours, theirs = [], []
            for repeat in range(args.repeats):
                # Alternating keeps both servers under the same background load.
                ours.append(measure(lambda: start_ours(model, work), concurrency, args))
                theirs.append(measure(lambda: start_llama_server(model, slots, threads), concurrency, args))
                log(f"c={concurrency} run {repeat + 1}: norl {ours[-1]['tokens']} tokens, "
                    f"{ours[-1]['tokens_per_s']:.1f} tok/s; llama-server {theirs[-1]['tokens']} tokens, "
                    f"{theirs[-1]['tokens_per_s']:.1f} tok/s")
            rows.append((concurrency, median_run(ours), median_run(theirs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"Same model, {slots} slots x {SLOT_CONTEXT} context, {threads} threads, {args.max_tokens} tokens per "
          f"request, {args.requests_per_client} requests per client, median of {args.repeats} runs")
    print("| clients | server | tokens/s | TTFT median (ms) | TTFT p90 (ms) | peak RSS (MiB) |")
    print("|---|---|---|---|---|---|")
    for concurrency, ours, theirs in rows:
        for name, run in (("norl", ours), ("llama-server", theirs)):
            print(f"| {concurrency} | {name} | {run['tokens_per_s']:.1f} | {run['ttft_median'] * 1000:.0f} | "
                  f"{run['ttft_p90'] * 1000:.0f} | {run['peak_mib']:.0f} |")
        print(f"| {concurrency} | norl / llama-server | {ours['tokens_per_s'] / theirs['tokens_per_s']:.2f} | "
              f"{ours['ttft_median'] / theirs['ttft_median']:.2f} | {ours['ttft_p90'] / theirs['ttft_p90']:.2f} | "
              f"{ours['peak_mib'] / theirs['peak_mib']:.2f} |")


if __name__ == "__main__":
    main()
