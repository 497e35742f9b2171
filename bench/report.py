#!/usr/bin/env python3
"""Runs every benchmark once, in one run, and writes bench/report.md: one table
of our figures against what a user would pick instead (what, ours, reference,
ratio, conditions), then how the S3 upload and the watcher grow with size, then
each benchmark's own output. Nothing is asserted; a benchmark that fails is
reported as failed and the run goes on.

  bench/report.py --build build/bench [--out bench/report.md] [--quick] [--note TEXT]

--quick keeps every round count small (a loaded machine, a short run); the
conditions column says what each figure was measured with. The DDS benchmarks
and the idle sample run in private network namespaces (tests/peers/netns-run,
root).
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NETNS = os.path.join(ROOT, "tests", "peers", "netns-run")


class Report:
    def __init__(self):
        self.rows = []       # (what, ours, reference, ratio, conditions)
        self.s3_sizes = []   # (MiB, ours s/GiB, awscli s/GiB, ratio, curl s/GiB, conditions)
        self.watcher = []    # (files, watcher files/s, direct files/s, ratio)
        self.raw = []        # (title, command, seconds, output)

    def row(self, what, ours, reference, ratio, conditions):
        self.rows.append((what, ours, reference, ratio, conditions))


def run(title, argv, timeout, report):
    print(f"== {title}", file=sys.stderr, flush=True)
    start = time.monotonic()
    try:
        p = subprocess.run(argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=timeout)
        out = p.stdout
        if p.returncode != 0:
            out += f"\n(failed: exit {p.returncode})"
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        out += f"\n(failed: still running after {timeout} s)"
    took = time.monotonic() - start
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)  # google-benchmark's colours
    shown = " ".join(os.path.relpath(a, ROOT) if a.startswith(ROOT) else a for a in argv)
    report.raw.append((title, shown, took, out))
    return out


def num(pattern, text, group=1):
    m = re.search(pattern, text, re.M)
    return float(m.group(group)) if m else None


def fmt(v, unit="", digits=1):
    return "failed" if v is None else f"{v:.{digits}f}{unit}"


def ratio(a, b):
    return "—" if a is None or b in (None, 0) else f"{a / b:.2f}"


def s3_upload(b, r, size_mib, rounds, delay_ms=0, binary=None):
    with tempfile.NamedTemporaryFile(suffix=".json") as j:
        argv = [sys.executable, os.path.join(HERE, "s3_upload_bench.py"), "--binary", binary or f"{b}/bench/s3_upload",
                "--size-mib", str(size_mib), "--rounds", str(rounds), "--json", j.name]
        if delay_ms:
            argv += ["--delay-ms", str(delay_ms), "--slow-link", f"{b}/bench/slow_link"]
        link = f"slow_link {delay_ms} ms each way" if delay_ms else "loopback"
        run(f"s3_upload {size_mib} MiB, {link}", argv, 3600, r)
        try:
            with open(j.name) as f:
                return json.load(f)["median"]
        except (OSError, ValueError, KeyError):
            return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--out", default=os.path.join(HERE, "report.md"))
    p.add_argument("--quick", action="store_true")
    p.add_argument("--note", default="")
    p.add_argument("--s3-sizes", default="16,256,1024")
    p.add_argument("--watch-counts", default="100,1000,10000")
    p.add_argument("--idle-seconds", type=int, default=60)
    a = p.parse_args()
    b = os.path.abspath(a.build)
    rounds = 1 if a.quick else 3
    r = Report()
    started = datetime.datetime.now(datetime.timezone.utc)

    # ---- logging
    out = run("log_bench", [f"{b}/bench/log_bench", f"--benchmark_min_time={0.1 if a.quick else 0.2}"], 600, r)
    for m in re.finditer(r"^console line / bare write, (\d+) thread\(s\): ([\d.]+)", out, re.M):
        r.row(f"console log line, {m.group(1)} thread(s)", "—", "bare write(2)", m.group(2),
              "google-benchmark, ratio of ns/line")

    # ---- metadata client
    out = run("meta_client_bench", [f"{b}/bench/meta_client_bench",
                                    f"--benchmark_min_time={0.2 if a.quick else 0.5}"], 900, r)
    for m in re.finditer(r"^(\S.*?)\s+([\d.]+)x$", out, re.M):
        r.row(f"metadata client: {m.group(1).strip()}", "—", "see output", m.group(2),
              "loopback TLS cloud fakes, google-benchmark")

    # ---- start-up listing
    out = run("list_meta 10000", [f"{b}/bench/list_meta", "10000"], 600, r)
    ours, bare = num(r"^ListMeta: ([\d.]+) ms", out), num(r"^lstat \+ read loop: ([\d.]+) ms", out)
    r.row("start-up listing of 10,000 meta files", fmt(ours, " ms"), fmt(bare, " ms") + " (lstat + read loop)",
          ratio(ours, bare), "tmpfs /tmp, one pass")

    # ---- watcher, growing
    for n in [int(x) for x in a.watch_counts.split(",")]:
        out = run(f"watch_register {n}", [f"{b}/bench/watch_register", str(n)], 1200, r)
        w = num(r"^watcher .*?:\s+([\d.]+) files/s", out)
        d = num(r"^direct PreUploadRosbagFile:\s+([\d.]+) files/s", out)
        r.watcher.append((n, w, d, ratio(d, w)))  # time per file, ours / direct
    if r.watcher:
        n, w, d, q = r.watcher[-1]
        r.row(f"watcher registrations ({n:,} files)", fmt(w, " files/s"), fmt(d, " files/s") + " (direct calls)",
              f"{q} (time)", "loopback TLS fake metadata service, one TLS connection per item, one pass")

    # ---- S3 upload: slow link, then sizes on loopback
    slow = s3_upload(b, r, 64, rounds + 1, delay_ms=25)
    if slow:
        o, c = slow["ours"], slow["awscli"]
        r.row("S3 multipart upload over a slow link", f"{o['wall_s']:.2f} s", f"{c['wall_s']:.2f} s (awscli)",
              ratio(o["wall_s"], c["wall_s"]),
              f"64 MiB, 5 MiB serial parts, moto through slow_link (+25 ms each way), median of {rounds + 1}")
    for size in [int(x) for x in a.s3_sizes.split(",")]:
        n = 1 if size >= 1024 else rounds
        med = s3_upload(b, r, size, n)
        if not med:
            r.s3_sizes.append((size, None, None, "—", None, ""))
            continue
        gib = size / 1024
        o, c, u = med["ours"], med["awscli"], med["curl"]
        r.s3_sizes.append((size, o["wall_s"] / gib, c["wall_s"] / gib, ratio(o["wall_s"], c["wall_s"]),
                           u["wall_s"] / gib, f"median of {n}; peak RSS ours {o['rss_bytes'] / 1e6:.0f} MB, "
                           f"awscli {c['rss_bytes'] / 1e6:.0f} MB; CPU ours {o['cpu_s']:.2f} s, "
                           f"awscli {c['cpu_s']:.2f} s"))
    if r.s3_sizes and r.s3_sizes[-1][1] is not None:
        size, o, c, q, _, cond = r.s3_sizes[-1]
        r.row(f"S3 multipart upload, {size} MiB, loopback", f"{o:.1f} s/GiB", f"{c:.1f} s/GiB (awscli)", q,
              f"5 MiB serial parts, local moto (signatures checked); {cond}")

    # ---- ROS 2 layer
    rt, fl = (200, 2000) if a.quick else (1000, 20000)
    out = run("ros2_bench", [NETNS, f"{b}/bench/ros2_bench", "--round-trips", str(rt), "--flood", str(fl)], 900, r)
    for m in re.finditer(r"^(.*?) \(us\)\s+ours: median ([\d.]+).*?\| reference: median ([\d.]+)", out, re.M):
        r.row(f"ROS 2 service {m.group(1)}", f"{m.group(2)} us", f"{m.group(3)} us (CycloneDDS)",
              ratio(float(m.group(2)), float(m.group(3))), f"median of {rt}, private netns, loopback")
    m = re.search(r"ours: ([\d.]+) msg/s.*?\| reference: ([\d.]+) msg/s", out)
    if m:
        r.row("ROS 2 decode + callback", f"{m.group(1)} msg/s", f"{m.group(2)} msg/s (CycloneDDS)",
              ratio(float(m.group(1)), float(m.group(2))), f"{fl} samples, private netns")

    # ---- tunnel
    out = run("tunnel_bench", [f"{b}/bench/tunnel_bench"], 900, r)
    # Two tables: latency (6 figures a row), then throughput (in flight + 6 figures).
    for table, block in enumerate(out.strip().split("\n\n")[:2]):
        for line in block.splitlines()[1:]:
            words = line.split()
            if len(words) < (8 if table else 7) or not all(re.fullmatch(r"[\d.]+", w) for w in words[-6:]):
                continue
            name = " ".join(words[:-7] if table else words[:-6])
            if table == 0:
                r.row(f"tunnelled call {name}, p50", f"{words[-6]} us", f"{words[-5]} us (direct grpc++)", words[-4],
                      "loopback TLS, one call at a time")
            elif words[-7] == "8":
                r.row(f"tunnelled calls {name}, 8 in flight", f"{words[-6]} calls/s",
                      f"{words[-5]} calls/s (direct grpc++)", words[-4], "loopback TLS")

    # ---- collector
    files = "20,200" if a.quick else "20,500"
    out = run("collector_upload", [sys.executable, os.path.join(HERE, "collector_upload_bench.py"), "--binary",
                                   f"{b}/bench/collector_upload", "--files", files, "--rounds", str(rounds)], 1800, r)
    for block in out.split("\n\n"):
        n = num(r"^(\d+) meta files", block)
        ours = num(r"^ours\s+([\d.]+)", block)
        base = num(r"^tar \+ aws\s+([\d.]+)", block)
        if n is not None:
            r.row(f"collector upload, {int(n)} results", fmt(ours, " s", 3), fmt(base, " s", 3) + " (tar + aws s3 cp)",
                  ratio(ours, base), f"256 KiB pictures, local moto, median of {rounds}")
    count = 2000 if a.quick else 10000
    out = run("collector_filing", [NETNS, f"{b}/bench/collector_filing", "--count", str(count)], 900, r)
    m = re.search(r"through the node: ([\d.]+) results/s.*?loop: ([\d.]+) results/s", out)
    if m:
        r.row("collector filing", f"{m.group(1)} results/s", f"{m.group(2)} results/s (encode + write loop)",
              ratio(float(m.group(1)), float(m.group(2))), f"{count} results, DDS peer in a private netns")

    # ---- idle
    out = run("idle_sample", [NETNS, os.path.join(HERE, "idle_sample"), b, str(a.idle_seconds)], a.idle_seconds + 300,
              r)
    cpu, rss = num(r"CPU ([\d.]+) s", out), num(r"peak RSS ([\d.]+) MB", out)
    r.row(f"whole service idle, {a.idle_seconds} s", f"{fmt(cpu, ' s CPU', 2)}, {fmt(rss, ' MB peak RSS')}", "—",
          "—", "every task up against demo_cloud's stand-ins, /proc of the service")

    write(a, r, started)


def write(a, r, started):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    lines = ["# Benchmark report", "",
             f"Made by `scripts/bench` on {started:%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores ({cpu}), "
             f"{platform.system()} {platform.release()}{', quick rounds' if a.quick else ''}.", ""]
    if a.note:
        lines += [a.note, ""]
    lines += ["Ratios are ours / reference: below 1 is better for times, above 1 for rates.", "",
              "| what | ours | reference | ratio | conditions |", "|---|---|---|---|---|"]
    lines += [f"| {w} | {o} | {ref} | {q} | {c} |" for w, o, ref, q, c in r.rows]
    lines += ["", "## S3 upload by size", "",
              "Loopback, local moto (signatures checked), 5 MiB parts one at a time for both tools; wall seconds per "
              "GiB. One PUT of the whole file with curl is the single-request limit. On loopback these times mostly "
              "measure moto: its CompleteMultipartUpload copies the object once more when the upload declared no "
              "checksum algorithm (ours declares none, awscli declares CRC32), some 6-10 s per GiB that awscli does "
              "not pay; the slow-link row, where round trips decide, is the one that compares the clients.", "",
              "| size | ours s/GiB | awscli s/GiB | ratio | curl PUT s/GiB | conditions |", "|---|---|---|---|---|---|"]
    for size, o, c, q, u, cond in r.s3_sizes:
        lines.append(f"| {size} MiB | {fmt(o)} | {fmt(c)} | {q} | {fmt(u)} | {cond} |")
    lines += ["", "## Watcher by file count", "",
              "Registrations only (loopback TLS fake metadata service), moved into the watched directory at once, "
              "against the same registrations as direct calls; one pass each.", "",
              "| files | watcher files/s | direct files/s | ratio (time) |", "|---|---|---|---|"]
    for n, w, d, q in r.watcher:
        lines.append(f"| {n:,} | {fmt(w)} | {fmt(d)} | {q} |")
    lines += ["", "## Each benchmark's output", ""]
    for title, cmd, took, out in r.raw:
        lines += [f"### {title}", "", f"`{cmd}` ({took:.0f} s)", "", "```", out.rstrip(), "```", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {a.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
