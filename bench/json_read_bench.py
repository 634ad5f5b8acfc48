#!/usr/bin/python3
"""Reading big scan files: `tallymere narrative` of a saved scan of 20,000 and of 200,000
findings (the demo scan's findings over and over, each with an identifier of its own; about
250 MB at 200,000). The command reads the file, builds the scan from it and writes a few lines,
so reading is nearly all its work. Goal: ten times the findings take at most 11 times the time
and at most 11 times the peak memory.

Usage: bench/json_read_bench.py [BUILD_DIR] [RUNS]   (default: build, 3). The sizes run in turn,
RUNS times each; prints the median user time and peak resident memory of each size (with their
ranges) and the two ratios. The files are written in a temporary folder and removed at the end.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SIZES = [20000, 200000]
DEMO_SCAN = os.path.join(HERE, "..", "tests", "e2e", "scans", "demo-scan.json")


def write_scan(path, findings):
    """The demo scan with `findings` findings: its own findings in turn, without their proposed
    fixes, each with an identifier, resource and hash of its own. Written a finding at a time."""
    scan = json.load(open(DEMO_SCAN))
    models = [dict(f, remediation=None) for f in scan["findings"]]
    total = 0.0
    for i in range(findings):
        total += models[i % len(models)]["estimated_monthly_waste_usd"] or 0.0
    head = dict(scan, finding_count=findings, total_monthly_waste_usd=round(total, 2),
                total_annual_waste_usd=round(round(total, 2) * 12, 2), findings=[])
    text = json.dumps(head, indent=2)
    with open(path, "w") as out:
        out.write(text[:text.rindex("[]")] + "[")
        for i in range(findings):
            finding = dict(models[i % len(models)])
            finding["finding_id"] = "%08x-0000-4000-8000-%012x" % (i, i)
            finding["resource_id"] = "%s-%d" % (finding["resource_id"], i)
            finding["finding_hash"] = "%064x" % i
            item = json.dumps(finding, indent=2).replace("\n", "\n    ")
            out.write(("," if i else "") + "\n    " + item)
        out.write("\n  ]\n}\n")


def run(scan_file):
    """User seconds and peak resident memory (MB) of one `tallymere narrative` of the file."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run([BUILD + "/bin/tallymere", "narrative", scan_file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("narrative failed: " + result.stderr)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # ru_maxrss of the children is the largest child so far; each size runs in a child of
    # its own below, so it is this run's peak.
    return after.ru_utime - before.ru_utime, after.ru_maxrss / 1024.0


def measure(scan_file):
    """One run in a fresh child process, so the peak memory read is that run's alone."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        os.write(writer, json.dumps(run(scan_file)).encode())
        os._exit(0)
    os.close(writer)
    data = b""
    while chunk := os.read(reader, 4096):
        data += chunk
    os.waitpid(pid, 0)
    return json.loads(data)


def summary(values, unit):
    return "%.2f %s (range %.2f-%.2f, n=%d)" % (statistics.median(values), unit, min(values),
                                                 max(values), len(values))


def main():
    with tempfile.TemporaryDirectory() as folder:
        files = {size: os.path.join(folder, "scan-%d.json" % size) for size in SIZES}
        for size, path in files.items():
            write_scan(path, size)
        times = {size: [] for size in SIZES}
        peaks = {size: [] for size in SIZES}
        for _ in range(RUNS):
            for size in SIZES:
                seconds, peak = measure(files[size])
                times[size].append(seconds)
                peaks[size].append(peak)
        small, big = SIZES
        for size in SIZES:
            print("%d findings (%.0f MB): user %s, peak %s" % (
                size, os.path.getsize(files[size]) / 1e6, summary(times[size], "s"),
                summary(peaks[size], "MB")))
        time_ratio = statistics.median(times[big]) / statistics.median(times[small])
        peak_ratio = statistics.median(peaks[big]) / statistics.median(peaks[small])
        print("%d / %d findings: time %.2f, peak memory %.2f (goal: each at most 11)" % (
            big, small, time_ratio, peak_ratio))


if __name__ == "__main__":
    main()
