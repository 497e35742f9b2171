#!/usr/bin/env python3
"""Times one upload of a large random file to a local moto S3 (through
tests/peers/moto_s3.py, signatures checked) with three tools, each as its own
child process, in interleaved rounds, and prints the medians and our ratios:

  ours    bench/s3_upload: one MultipartUploadObject + one HeadMeta
  awscli  aws s3 cp, 5 MiB parts, one request at a time (the same parts as ours)
  curl    one PUT of the whole file (curl --aws-sigv4, unsigned payload): the
          single-request limit

  bench/s3_upload_bench.py --binary build/bench/bench/s3_upload [--size-mib 1024] [--rounds 3]
      [--delay-ms 25 --slow-link build/bench/bench/slow_link] [--json out.json]

With --delay-ms every tool talks to moto through slow_link, which delays each
direction by that much (a WAN round trip on loopback): then round trips per
part, not moto, decide the wall time. --json writes the medians for the report.

Wall seconds, CPU seconds (user + sys) and peak RSS of each child come from
GNU time, so one child's peak is never mixed with another's. The object is
deleted between runs, and ours must store the ETag awscli stores. Each round
starts with the next tool. Wall times mostly measure moto: its
CompleteMultipartUpload copies the whole object, once more when the upload
declared no checksum algorithm (ours declares none; awscli declares CRC32),
which costs moto some 6-10 s per GiB that awscli's uploads do not pay.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import boto3
import botocore.config

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "tests", "peers")
BUCKET = "robot-bucket"


def start_moto(workdir):
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="4")
    err = open(os.path.join(workdir, "moto.err"), "w+")
    proc = subprocess.Popen([sys.executable, os.path.join(PEERS, "moto_s3.py"), "-H", "127.0.0.1", "-p", "0"],
                            cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=err)
    banner = " * Running on http://127.0.0.1:"
    for _ in range(600):
        err.seek(0)
        text = err.read()
        if banner in text:
            port = int(text.split(banner, 1)[1].split()[0].strip("/"))
            return proc, f"http://127.0.0.1:{port}"
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    proc.kill()
    sys.exit("moto did not start:\n" + text)


def start_slow_link(binary, endpoint, delay_ms):
    port = endpoint.rsplit(":", 1)[1]
    proc = subprocess.Popen([binary, port, str(delay_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        sys.exit("slow_link did not start")
    return proc, f"http://127.0.0.1:{line.strip()}"


def bucket_and_awscli(workdir, endpoint):
    """Makes the bucket with fresh keys (moto's) and returns them with the
    environment awscli runs in: 5 MiB parts, one request at a time."""
    ak, sk = subprocess.check_output([sys.executable, os.path.join(PEERS, "s3_tool.py"), "setup", endpoint, BUCKET],
                                     text=True).split()
    cfg = os.path.join(workdir, "aws.cfg")
    with open(cfg, "w") as f:
        f.write("[default]\ns3 =\n  multipart_chunksize = 5MB\n  multipart_threshold = 5MB\n"
                "  max_concurrent_requests = 1\n")
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ak, AWS_SECRET_ACCESS_KEY=sk, AWS_DEFAULT_REGION="us-east-1",
               AWS_CONFIG_FILE=cfg)
    return ak, sk, env


def run(argv, env, workdir):
    # GNU time measures its own child: a child forked straight from this Python
    # process would count the driver's pages in its peak RSS.
    stats = os.path.join(workdir, "child.time")
    out_path = os.path.join(workdir, "child.out")
    with open(out_path, "w+b") as out:
        start = time.monotonic()
        rc = subprocess.call(["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats] + argv, env=env, stdout=out,
                             stderr=subprocess.STDOUT)
        wall = time.monotonic() - start
        if rc != 0:
            out.seek(0)
            sys.exit(f"{argv[0]} failed ({rc}): {out.read().decode(errors='replace')}")
    with open(stats) as f:
        elapsed, user, sys_s, max_kb = f.read().split()[-4:]
    return float(elapsed) if float(elapsed) > 0 else wall, float(user) + float(sys_s), int(max_kb) * 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--slow-link", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "bench", "bench", "slow_link"))
    p.add_argument("--json")
    a = p.parse_args()
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"

    with tempfile.TemporaryDirectory(prefix="s3bench.") as work:
        data = os.path.join(work, "data.bin")
        with open(data, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(1 << 20))
        moto, endpoint = start_moto(work)
        link = None
        try:
            direct = endpoint
            if a.delay_ms > 0:
                link, endpoint = start_slow_link(a.slow_link, endpoint, a.delay_ms)
            ak, sk, env = bucket_and_awscli(work, endpoint)
            s3 = boto3.client("s3", endpoint_url=direct, aws_access_key_id=ak, aws_secret_access_key=sk,
                              region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))
            tools = {
                "ours": [a.binary, endpoint, ak, sk, BUCKET, "bench/ours", data],
                "awscli": ["aws", "--endpoint-url", endpoint, "--only-show-errors", "s3", "cp", data,
                           f"s3://{BUCKET}/bench/awscli"],
                "curl": ["curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{ak}:{sk}", "-H",
                         "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", data, f"{endpoint}/{BUCKET}/bench/curl"],
            }
            results = {name: [] for name in tools}
            etags = {}
            names = list(tools)
            for r in range(a.rounds):
                # Each round starts with another tool: moto is slowest right after
                # a large object was deleted, and that should not always hit one tool.
                for name in names[r % len(names):] + names[:r % len(names)]:
                    argv = tools[name]
                    results[name].append(run(argv, env, work))
                    key = f"bench/{name}"
                    head = s3.head_object(Bucket=BUCKET, Key=key)
                    if head["ContentLength"] != a.size_mib << 20:
                        sys.exit(f"{name}: stored {head['ContentLength']} bytes")
                    etags[name] = head["ETag"]
                    s3.delete_object(Bucket=BUCKET, Key=key)
                    print(f"round {r + 1} {name}: {results[name][-1][0]:.2f} s", file=sys.stderr)
            if etags["ours"] != etags["awscli"]:
                sys.exit(f"ETags differ: ours {etags['ours']}, awscli {etags['awscli']}")
        finally:
            if link is not None:
                link.stdin.close()
                link.wait()
            moto.kill()
            moto.wait()

    gib = a.size_mib / 1024
    med = {n: [statistics.median(x[i] for x in rs) for i in range(3)] for n, rs in results.items()}
    link = f", through slow_link {a.delay_ms} ms each way" if a.delay_ms > 0 else ", loopback"
    print(f"{a.size_mib} MiB{link}, median of {a.rounds} interleaved rounds, per GiB; ETag {etags['ours']}")
    print(f"{'tool':8} {'wall s':>8} {'CPU s':>8} {'peak RSS MB':>12}")
    for n, (wall, cpu, rss) in med.items():
        print(f"{n:8} {wall / gib:8.2f} {cpu / gib:8.2f} {rss / 1e6:12.1f}")
    for other in ("awscli", "curl"):
        o = med[other]
        print(f"ours/{other:6} {med['ours'][0] / o[0]:8.2f} {med['ours'][1] / o[1]:8.2f} {med['ours'][2] / o[2]:12.2f}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"size_mib": a.size_mib, "rounds": a.rounds, "delay_ms": a.delay_ms,
                       "median": {n: {"wall_s": v[0], "cpu_s": v[1], "rss_bytes": v[2]} for n, v in med.items()}}, f)


if __name__ == "__main__":
    main()
