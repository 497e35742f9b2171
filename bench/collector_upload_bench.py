#!/usr/bin/env python3
"""Times the collector's upload task on one result directory against the same
work done by stock tools, each as its own child process, in interleaved
rounds, against a local moto S3 (tests/peers/moto_s3.py, signatures checked):

  ours         bench/collector_upload upload: archive, multipart upload, record
               (the record goes to a plaintext data-service fake in the child)
  tar + aws    tar -cf over the same files (flat), then aws s3 cp with
               s3_upload_bench.py's configuration (5 MB parts, one at a time)
  archive      bench/collector_upload archive (createTarFile alone) against tar -cf

  bench/collector_upload_bench.py --binary build/bench/bench/collector_upload \\
      [--files 20,500] [--size-kib 256] [--rounds 3]

Every run gets N meta files and N random pictures of S KiB made anew (ours
deletes them). Wall and CPU seconds and peak RSS per child come from GNU time.
The baseline makes no record call, and awscli spends about 0.7 s starting.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from s3_upload_bench import BUCKET, bucket_and_awscli, run, start_moto  # noqa: E402


def prepare(root, n, size):
    """A result directory with n meta files naming n pictures kept beside it."""
    result = os.path.join(root, "tree", "task-1", "cam5", "dirty")
    pics = os.path.join(root, "pics")
    os.makedirs(result)
    os.makedirs(pics)
    metas, pictures = [], []
    for i in range(n):
        pic = os.path.join(pics, f"p{i:05}.jpg")
        with open(pic, "wb") as f:
            f.write(os.urandom(size))
        meta = f"p{i:05}.yaml"
        with open(os.path.join(result, meta), "w") as f:
            f.write(f"dirtyrecognition:\n  dirty_zones: []\n  result_source: seg\n  picture_path: {pic}\n"
                    "  result: dirty\n  time_sec: 900\ninternvldetect: null\nsub_task_id: s\nmap_id: m\n")
        metas.append(meta)
        pictures.append(os.path.basename(pic))
    return result, pics, metas, pictures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--files", default="20,500")
    p.add_argument("--size-kib", type=int, default=256)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    counts = [int(x) for x in a.files.split(",")]

    with tempfile.TemporaryDirectory(prefix="collectorbench.") as work:
        moto, endpoint = start_moto(work)
        try:
            ak, sk, env = bucket_and_awscli(work, endpoint)
            host = endpoint[len("http://"):]
            for n in counts:
                results = {k: [] for k in ("ours", "tar", "awscli", "archive")}
                steps = ["ours", "baseline", "archive"]
                run_no = 0
                for r in range(a.rounds):
                    for step in steps[r % len(steps):] + steps[:r % len(steps)]:
                        run_no += 1
                        root = os.path.join(work, f"{n}-{run_no}")
                        tmp = os.path.join(root, "tmp")
                        result, pics, metas, pictures = prepare(root, n, a.size_kib << 10)
                        os.makedirs(tmp)
                        if step == "ours":
                            results["ours"].append(run([a.binary, "upload", result, host, ak, sk, BUCKET, tmp], env,
                                                       work))
                        elif step == "archive":
                            results["archive"].append(run([a.binary, "archive", result, tmp], env, work))
                        else:
                            out = os.path.join(tmp, "baseline.tar")
                            results["tar"].append(run(["tar", "-cf", out, "-C", result] + metas + ["-C", pics] +
                                                      pictures, env, work))
                            results["awscli"].append(run(["aws", "--endpoint-url", endpoint, "--only-show-errors",
                                                          "s3", "cp", out, f"s3://{BUCKET}/bench/{n}-{run_no}"],
                                                         env, work))
                        subprocess.check_call(["rm", "-rf", root])
                        print(f"{n} files, round {r + 1} {step} done", file=sys.stderr)
                med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in results.items()}
                base = [med["tar"][0] + med["awscli"][0], med["tar"][1] + med["awscli"][1],
                        max(med["tar"][2], med["awscli"][2])]
                print(f"\n{n} meta files + {n} pictures of {a.size_kib} KiB, median of {a.rounds} interleaved rounds")
                print(f"{'tool':12} {'wall s':>8} {'CPU s':>8} {'peak RSS MB':>12}")
                for name, (wall, cpu, rss) in list(med.items()) + [("tar + aws", base)]:
                    print(f"{name:12} {wall:8.3f} {cpu:8.3f} {rss / 1e6:12.1f}")
                print(f"{'ours/(tar+aws)':14} {med['ours'][0] / base[0]:6.2f} {med['ours'][1] / base[1]:8.2f} "
                      f"{med['ours'][2] / base[2]:12.2f}")
                print(f"{'archive/tar':14} {med['archive'][0] / med['tar'][0]:6.2f} "
                      f"{med['archive'][1] / med['tar'][1]:8.2f} {med['archive'][2] / med['tar'][2]:12.2f}")
            print("\nThe baseline makes no record call; awscli spends about 0.7 s starting.")
        finally:
            moto.kill()
            moto.wait()


if __name__ == "__main__":
    main()
