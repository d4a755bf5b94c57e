#!/usr/bin/env python3
"""Embeddings benchmark: the runtime child against llama.cpp's own server.

Builds both (llama-server through `scripts/bootstrap --with-llama-server`;
the benchmark tree, like the test tree, expects the tiny BERT model as its
file-search model), writes that model with the tiny-model maker and sends
each server the same request: 64 passages of about 100 tokens in one
/v1/embeddings call.
llama-server runs in embedding mode with mean pooling, one slot, the same
thread count (2) and batch sizes (512) as the child's encoder pass. The
servers are started alternately, each warmed with one request first (which
also loads the model), so that both see the same background load.

Measured: embeddings per second (64 / wall-clock time of the call), the best
of a few calls per start (the machine's other work only ever slows a call
down), median over the starts; and the agreement of the two servers'
vectors (the lowest cosine similarity over the 64 passages; the goal is
within 1e-4 of 1).

Never run as a test: timings depend on the machine and what else runs on it.

    bench/embeddings_bench.py [--repeats 5] [--calls 5]
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import generation_bench
from generation_bench import BUILD, build, launch_llama_server, log

PASSAGES = 64
THREADS = 2
BATCH = 512
MODEL_NAME = "qm-file-search-embedding"
WORDS = ("the harbour lights were low and the keeper climbed the stair to look across the water where a "
         "small boat rocked near the rocks while gulls turned above the market and traders set out bread "
         "fish apples and rope for the first customers of a cold bright morning").split()


def passages():
    """64 different passages of 90 words each (about 100 tokens)."""
    return [" ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(90)) + f" number {i}." for i in range(PASSAGES)]


def make_model(data_dir):
    folder = os.path.join(data_dir, "file-chat-model")
    os.makedirs(folder)
    path = os.path.join(folder, "model.gguf")
    subprocess.run([os.path.join(BUILD, "make_tiny_gguf"), path, "--bert"], check=True)
    digest = subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0]
    named = os.path.join(folder, digest + ".gguf")
    os.rename(path, named)
    return named


def start_ours(model, data_dir):
    return generation_bench.start_ours(model, data_dir, embedPath=model, slots=None, slotCtx=BATCH)


def start_llama_server(model):
    return launch_llama_server(["-m", model, "--embedding", "--pooling", "mean", "-np", "1", "-c", str(BATCH), "-b",
                                str(BATCH), "-ub", str(BATCH), "-t", str(THREADS), "-tb", str(THREADS), "-ngl", "0"])


def embed(server, texts):
    """Returns (seconds, vectors in passage order)."""
    body = json.dumps({"input": texts, "model": MODEL_NAME, "encoding_format": "float"})
    connection = server.connection()
    start = time.perf_counter()
    connection.request("POST", "/v1/embeddings", body=body, headers=server.headers)
    response = connection.getresponse()
    payload = response.read()
    elapsed = time.perf_counter() - start
    connection.close()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {payload[:200]!r}")
    data = sorted(json.loads(payload)["data"], key=lambda item: item["index"])
    return elapsed, [item["embedding"] for item in data]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


def measure(start, texts, calls):
    """The best rate of `calls` calls on one fresh server, and the vectors."""
    server = start()
    try:
        embed(server, texts[:1])
        best, vectors = 0.0, None
        for _ in range(calls):
            elapsed, vectors = embed(server, texts)
            best = max(best, PASSAGES / elapsed)
        return best, vectors
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--calls", type=int, default=5)
    args = parser.parse_args()

    build()
    work = tempfile.mkdtemp(prefix="norl-bench-")
    try:
        model = make_model(work)
        texts = passages()
        ours, theirs, lowest_cosine = [], [], 1.0
        for repeat in range(args.repeats):
            our_rate, our_vectors = measure(lambda: start_ours(model, work), texts, args.calls)
            their_rate, their_vectors = measure(lambda: start_llama_server(model), texts, args.calls)
            ours.append(our_rate)
            theirs.append(their_rate)
            lowest_cosine = min([lowest_cosine] + [cosine(a, b) for a, b in zip(our_vectors, their_vectors)])
            log(f"run {repeat + 1}: norl {ours[-1]:.1f}/s, llama-server {theirs[-1]:.1f}/s")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"Built-in file-search model, {PASSAGES} passages of about 100 tokens in one request, {THREADS} threads, "
          f"batch {BATCH}, best of {args.calls} calls, median of {args.repeats} alternated starts")
    print("| server | embeddings/s |")
    print("|---|---|")
    print(f"| norl | {statistics.median(ours):.1f} |")
    print(f"| llama-server | {statistics.median(theirs):.1f} |")
    print(f"| norl / llama-server | {statistics.median(ours) / statistics.median(theirs):.2f} |")
    print(f"Lowest cosine similarity of the two servers' vectors: {lowest_cosine:.7f} "
          f"(1 - {1 - lowest_cosine:.1e})")


if __name__ == "__main__":
    main()
