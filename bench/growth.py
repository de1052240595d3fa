#!/usr/bin/env python3
"""Growth figures of the real binary over pipes (not part of CI).

  bench/growth.py [PATH-TO-korvi-mcp] [--calls 80000,160000] [--stall-seconds 20]

pipelined: N tools/call requests written as fast as the pipe takes them while
  the replies are read; the time to the last reply for each N, and how it
  scales (near-linear: doubling N about doubles the time).
never-reads: a client that keeps writing requests whose replies are large and
  never reads standard output; the server's resident memory is sampled and its
  peak (VmHWM) reported. It must level off: reading stops while the queue is
  full and writing blocks on the full pipe.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


INIT = line({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "growth", "version": "1"}}}) + \
    line({"jsonrpc": "2.0", "method": "notifications/initialized"})


def call(i, name, args):
    return line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                 "params": {"name": name, "arguments": args}})


def start(binary, root):
    return subprocess.Popen([binary, "-tpl", root, "-login=false"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=root)


def pipelined(binary, n):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "a.tpl"), "w") as f:
            f.write("<p>x</p>")
        body = INIT + b"".join(call(i, "read_file", {"path": "/a.tpl"}) for i in range(1, n + 1))
        p = start(binary, root)
        t0 = time.monotonic()

        def feed():
            p.stdin.write(body)
            p.stdin.close()

        w = threading.Thread(target=feed)
        w.start()
        replies = 0
        for _ in p.stdout:
            replies += 1
        w.join()
        p.wait()
        return time.monotonic() - t0, replies - 1  # without initialize's


def rss(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for l in f:
                if l.startswith(("VmRSS:", "VmHWM:")):
                    k, v = l.split(":")
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out


def never_reads(binary, seconds):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "big.tpl"), "w") as f:
            f.write("x" * (256 << 10))
        p = start(binary, root)
        req = call(1, "read_file", {"path": "/big.tpl"})
        sent = 0
        stop = threading.Event()

        def feed():
            nonlocal sent
            try:
                p.stdin.write(INIT)
                while not stop.is_set():
                    p.stdin.write(req)
                    p.stdin.flush()
                    sent += 1
            except (BrokenPipeError, ValueError, OSError):
                pass

        w = threading.Thread(target=feed, daemon=True)
        w.start()
        samples = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            r = rss(p.pid)
            samples.append((round(time.monotonic() - t0), r.get("VmRSS", 0), r.get("VmHWM", 0), sent))
        stop.set()
        peak = rss(p.pid).get("VmHWM", 0)
        p.kill()
        p.wait()
        return samples, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "korvi-mcp"))
    ap.add_argument("--calls", default="80000,160000")
    ap.add_argument("--stall-seconds", type=int, default=20)
    a = ap.parse_args()

    base = None
    for n in [int(x) for x in a.calls.split(",")]:
        elapsed, replies = pipelined(a.binary, n)
        per = elapsed / n * 1e6
        ratio = "" if base is None else f"  ({elapsed / base:.2f}x the first for {n / first:.0f}x the calls)"
        if base is None:
            base, first = elapsed, n
        print(f"pipelined {n} read_file calls: {elapsed:.2f} s, {per:.1f} us/call, "
              f"{replies} replies{ratio}")
        sys.stdout.flush()

    samples, peak = never_reads(a.binary, a.stall_seconds)
    for t, r, h, sent in samples:
        print(f"never-reads t={t:>3}s  RSS {r / 1024:7.1f} MiB  peak {h / 1024:7.1f} MiB  "
              f"requests written {sent}")
    print(f"never-reads: peak RSS {peak / 1024:.1f} MiB over {a.stall_seconds} s")


if __name__ == "__main__":
    main()
