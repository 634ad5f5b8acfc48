#!/usr/bin/python3
"""Scan benchmark: tallymere's own overhead over the AWS latency it waits for.

Runs `tallymere scan` against fakeaws with 20 ms added to every AWS answer:
  1. one account whose scan makes more than 500 calls: wall time / sum of call latencies
     (goal: at most 1.05);
  2. an Organization of 10 accounts with 5 workers, then with 10: wall time / (sum of
     latencies / workers) (goal: at most 1.15);
  3. one account of 17 regions, each with 39 copies of the demo account's resources
     (bench/realistic_world.py), scanned by every rule without added latency: about 20,000
     findings; peak resident memory of tallymere, median of 3 runs (goal: < 200 MB);
  4. one account of 200 S3 buckets over 4 regions, scanned by the two bucket rules of the
     orphaned family: wall time / sum of call latencies, median of 3 runs (goal: at most 1.05);
  5. one account of 500 S3 buckets over 4 regions, 100 of them large and versioned, scanned by
     the storage-class and versioning rules: wall time / sum of call latencies and the number
     of calls, median of 5 runs (goal: at most 1.05);
  6. one account of 300 running instances, each with 336 hourly CPU datapoints, scanned by the
     schedule-blind EC2 rule: wall time / sum of call latencies, median of 5 runs (goal: at
     most 1.05).

Usage: bench/scan_bench.py [BUILD_DIR]   (default: build). Prints one line per figure.

The ratios move with the state of the machine: while both programs wait 20 ms for each answer
the processor idles, and the work of each call then runs several times slower than when warm
(more so on an otherwise idle machine than on a busy one). Quote medians of several runs, and
compare two builds run in turn, not figures taken at different times.
"""
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import realistic_world

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
LATENCY_MS = 20
REGIONS = ["af-south-1", "ap-east-1", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
           "ap-south-1", "ap-south-2", "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
           "ap-southeast-4", "ca-central-1", "eu-central-1", "eu-central-2", "eu-north-1",
           "eu-south-1", "eu-south-2", "eu-west-1", "eu-west-2", "eu-west-3", "il-central-1",
           "me-central-1", "me-south-1", "sa-east-1", "us-east-1", "us-east-2", "us-west-1",
           "us-west-2"]
# Copies of the demo account's resources in each region of the memory case: about 20,000
# findings.
MEMORY_COPIES = 39


def account(number, regions, volumes, page_size, member=False):
    account_id = ("%02d" % number) * 6
    vols = [{"VolumeId": "vol-%s-%05d" % (account_id[:4], i), "Size": 100, "State": "available",
             "VolumeType": "gp2", "AvailabilityZone": "x", "CreateTime": "2024-01-01T00:00:00+00:00"}
            for i in range(volumes)]
    entry = {
        "id": account_id, "name": "bench-%d" % number, "email": "b%d@example.com" % number,
        "credentials": [{"access_key_id": "AKIABENCH%011d" % number, "secret_access_key": "secret%d" % number}],
        "regions": regions,
        "services": {"ec2": {"DescribeVolumes": {"response": {"Volumes": vols}, "page_size": page_size}}},
    }
    if member:
        entry["roles"] = [{"name": "TallyMereReadOnly"}]
    return entry


BUCKET_REGIONS = ["us-east-1", "eu-west-1", "ap-southeast-2", "sa-east-1"]
BUCKET_RULES = "AWS-S3-001,AWS-S3-003"


def bucket_account(buckets):
    """Buckets spread over BUCKET_REGIONS: every fifth empty, the next one holding two stale
    uploads, the rest in use with a lifecycle rule that aborts uploads."""
    names = ["bench-bucket-%03d" % i for i in range(buckets)]
    empty = [n for i, n in enumerate(names) if i % 5 == 0]
    uploading = [n for i, n in enumerate(names) if i % 5 == 1]
    no_lifecycle = {"error": {"code": "NoSuchLifecycleConfiguration", "message": "none", "status": 404}}
    uploads = {"Uploads": [{"Key": "dump-%d.bin" % k, "UploadId": "up-%d" % k,
                            "Initiated": "2024-01-01T00:00:00+00:00"} for k in range(2)]}
    s3 = {
        "ListBuckets": {"Buckets": [{"Name": n, "CreationDate": "2023-01-01T00:00:00+00:00",
                                     "BucketRegion": BUCKET_REGIONS[i % len(BUCKET_REGIONS)]}
                                    for i, n in enumerate(names)]},
        "ListObjectsV2": [{"match": {"Bucket": n}, "response": {"KeyCount": 0}} for n in empty]
                         + [{"response": {"KeyCount": 1, "Contents": [{"Key": "a", "Size": 1}]}}],
        "GetBucketLifecycleConfiguration": [dict(no_lifecycle, match={"Bucket": n}) for n in empty + uploading]
                                           + [{"response": {"Rules": [{"ID": "abort", "Status": "Enabled",
                                               "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 7}}]}}],
        "GetBucketTagging": {"TagSet": [{"Key": "Owner", "Value": "bench"}]},
        "GetBucketNotificationConfiguration": {},
        "ListMultipartUploads": [{"match": {"Bucket": n}, "response": uploads} for n in uploading]
                                + [{"response": {"Uploads": []}}],
        "ListParts": {"Parts": [{"PartNumber": 1, "Size": 1073741824}]},
    }
    return {"id": "121212121212", "name": "bench-buckets", "email": "buckets@example.com",
            "credentials": [{"access_key_id": "AKIABENCHBUCKETS0001", "secret_access_key": "bucket-secret"}],
            "regions": BUCKET_REGIONS, "services": {"s3": s3}}


STORAGE_RULES = "AWS-S3-002,AWS-S3-004"


def storage_account(buckets, large):
    """Buckets spread over BUCKET_REGIONS; every fifth (`large` of them) holds 200 GiB in S3
    Standard with versioning on, the rest 1 GiB without. None has a lifecycle or an
    Intelligent-Tiering configuration. A bucket's own answers are the region's, as the rules
    read each bucket through a client of its region."""
    names = ["bench-store-%03d" % i for i in range(buckets)]
    region_of = {n: BUCKET_REGIONS[i % len(BUCKET_REGIONS)] for i, n in enumerate(names)}
    big = names[::buckets // large][:large]
    gib = 1073741824.0

    def size(gibibytes):
        return {"Datapoints": [{"Timestamp": "2024-01-01T00:00:00+00:00", "Unit": "Bytes",
                                "Average": gibibytes * gib, "Maximum": gibibytes * gib}]}

    s3 = {
        "ListBuckets": {"Buckets": [{"Name": n, "CreationDate": "2023-01-01T00:00:00+00:00",
                                     "BucketRegion": region_of[n]} for n in names]},
        "GetBucketTagging": {"TagSet": [{"Key": "Owner", "Value": "bench"}]},
        "GetBucketLifecycleConfiguration": {"error": {"code": "NoSuchLifecycleConfiguration",
                                                      "message": "none", "status": 404}},
        "ListBucketIntelligentTieringConfigurations": {"IsTruncated": False},
    }
    cloudwatch = {}
    for region in BUCKET_REGIONS:
        large_here = [n for n in big if region_of[n] == region]
        s3[region] = {"GetBucketVersioning": [{"match": {"Bucket": n}, "response": {"Status": "Enabled"}}
                                              for n in large_here] + [{"response": {}}]}
        cloudwatch[region] = {"GetMetricStatistics": [
            {"match": {"MetricName": "BucketSizeBytes", "Dimensions": [
                {"Name": "BucketName", "Value": n}, {"Name": "StorageType", "Value": "StandardStorage"}]},
             "response": size(200)} for n in large_here] + [{"response": size(1)}]}
    return {"id": "131313131313", "name": "bench-storage", "email": "storage@example.com",
            "credentials": [{"access_key_id": "AKIABENCHSTORAGE0001", "secret_access_key": "storage-secret"}],
            "regions": BUCKET_REGIONS, "services": {"s3": s3, "cloudwatch": cloudwatch}}


def world(accounts, org=False):
    out = {"regions": sorted({r for a in accounts for r in a["regions"]}), "accounts": accounts}
    if org:
        out["organization"] = {"management_account": accounts[0]["id"]}
    return out


class FakeAws:
    def __init__(self, world_doc, folder, latency_ms=LATENCY_MS):
        path = os.path.join(folder, "world-%d.json" % id(world_doc))
        with open(path, "w") as f:
            json.dump(world_doc, f)
        self.proc = subprocess.Popen([os.path.join(BUILD, "bin", "fakeaws"), "--world", path,
                                      "--latency-ms", str(latency_ms)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.url = re.search(r"https?://\S+", line).group(0)
        first = world_doc["accounts"][0]["credentials"][0]
        self.env = dict(os.environ, AWS_ENDPOINT_URL=self.url, AWS_REGION="us-east-1",
                        AWS_ACCESS_KEY_ID=first["access_key_id"],
                        AWS_SECRET_ACCESS_KEY=first["secret_access_key"],
                        TALLYMERE_MODULE_PATH=os.path.join(BUILD, "tests", "modules"))
        self.env.pop("AWS_PROFILE", None)
        self.env.pop("AWS_SESSION_TOKEN", None)

    def calls(self):
        with urllib.request.urlopen(self.url + "/_fakeaws/calls") as answer:
            return len(json.load(answer))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def scan(fake, *args, measure_memory=False, rules="TEST-VOL-001"):
    """Scans with the test rules named, or with every installed rule when `rules` is None."""
    out = tempfile.mktemp(suffix=".json")
    selection = ["--rules", rules] if rules else []
    cmd = [os.path.join(BUILD, "bin", "tallymere"), "scan"] + selection + ["-o", out] + list(args)
    if measure_memory:
        cmd = ["/usr/bin/time", "-f", "%M"] + cmd
    env = dict(fake.env)
    if not rules:
        env.pop("TALLYMERE_MODULE_PATH")
    started = time.monotonic()
    run = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - started
    if run.returncode != 0:
        sys.exit("scan failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
    with open(out) as f:
        findings = json.load(f)["finding_count"]
    os.unlink(out)
    peak_kb = int(run.stderr.strip().splitlines()[-1]) if measure_memory else None
    return wall, findings, peak_kb


def office_hours_account(instances):
    """Running instances whose 14 days of hourly CPU (336 datapoints) follow office hours."""
    start = datetime.datetime(2025, 6, 2, tzinfo=datetime.timezone.utc)  # a Monday
    points = []
    for hour in range(336):
        at = start + datetime.timedelta(hours=hour)
        business = at.weekday() < 5 and 8 <= at.hour < 20
        points.append({"Timestamp": at.isoformat(), "Average": 45.0 if business else 1.5,
                       "Unit": "Percent"})
    listed = [{"InstanceId": "i-%017d" % i, "InstanceType": "m5.large",
               "State": {"Code": 16, "Name": "running"}} for i in range(instances)]
    return {"id": "141414141414", "name": "bench-office", "email": "office@example.com",
            "credentials": [{"access_key_id": "AKIABENCHOFFICE00001", "secret_access_key": "office-secret"}],
            "regions": ["us-east-1"],
            "services": {"ec2": {"DescribeInstances": {"Reservations": [{"Instances": listed}]}},
                         "cloudwatch": {"GetMetricStatistics": {"Datapoints": points}}}}


def median_scans(folder, title, scanned_account, rules, runs, scanned_regions=BUCKET_REGIONS):
    """Scans the account's regions `runs` times with the rules and prints the run of median
    ratio (wall time / sum of call latencies)."""
    fake = FakeAws(world([scanned_account]), folder)
    try:
        regions = [arg for region in scanned_regions for arg in ("--region", region)]
        results = []
        for _ in range(runs):
            urllib.request.urlopen(urllib.request.Request(fake.url + "/_fakeaws/calls", method="DELETE"))
            wall, findings, _ = scan(fake, *regions, rules=rules)
            calls = fake.calls()
            results.append((wall / (calls * LATENCY_MS / 1000.0), wall, calls, findings))
        ratio, wall, calls, findings = sorted(results)[runs // 2]
        print("%s, %d calls, %d findings, wall %.2f s, latency sum %.2f s, ratio %.3f (median of %d; goal <= 1.05)"
              % (title, calls, findings, wall, calls * LATENCY_MS / 1000.0, ratio, runs))
    finally:
        fake.stop()


def main():
    with tempfile.TemporaryDirectory() as folder:
        fake = FakeAws(world([account(1, REGIONS[:25], 20, 1)]), folder)
        try:
            wall, findings, _ = scan(fake)
            calls = fake.calls()
            latency = calls * LATENCY_MS / 1000.0
            print("single account: %d calls, %d findings, wall %.2f s, latency sum %.2f s, ratio %.3f (goal <= 1.05)"
                  % (calls, findings, wall, latency, wall / latency))
        finally:
            fake.stop()

        members = [account(n, REGIONS[:5], 10, 1, member=(n > 1)) for n in range(1, 11)]
        for workers in (5, 10):
            fake = FakeAws(world(members, org=True), folder)
            try:
                wall, findings, _ = scan(fake, "--org", "--max-workers", str(workers))
                calls = fake.calls()
                ideal = calls * LATENCY_MS / 1000.0 / workers
                print("organization: 10 accounts, %d workers, %d calls, %d findings, wall %.2f s, latency sum / %d %.2f s, ratio %.3f (goal <= 1.15)"
                      % (workers, calls, findings, wall, workers, ideal, wall / ideal))
            finally:
                fake.stop()

        median_scans(folder, "buckets: 200 buckets in 4 regions, 2 rules",
                     bucket_account(200), BUCKET_RULES, 3)
        median_scans(folder, "storage: 500 buckets in 4 regions, 100 large and versioned, 2 rules",
                     storage_account(500, 100), STORAGE_RULES, 5)
        median_scans(folder, "office hours: 300 instances of 336 CPU datapoints, 1 rule",
                     office_hours_account(300), "AWS-EC2-003", 5, ["us-east-1"])

        fake = FakeAws(realistic_world.grown_world(MEMORY_COPIES), folder, latency_ms=0)
        try:
            runs = [scan(fake, measure_memory=True, rules=None) for _ in range(3)]
            peaks = [peak_kb / 1024.0 for _, _, peak_kb in runs]
            print("memory: 17 regions of %d copies of the demo account, every rule, %d findings, "
                  "peak RSS %.1f MB (median of %d, range %.1f-%.1f; goal < 200 MB), wall %.1f s"
                  % (MEMORY_COPIES, runs[0][1], statistics.median(peaks), len(peaks), min(peaks),
                     max(peaks), statistics.median(wall for wall, _, _ in runs)))
        finally:
            fake.stop()


if __name__ == "__main__":
    main()
