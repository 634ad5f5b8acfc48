#!/usr/bin/python3
"""A big fakeaws world for benchmarks, made of the demo account's resources.

Usage: bench/realistic_world.py COPIES OUT [--regions N]

Each of 17 regions (or N) holds COPIES copies of the resources the demo world
(data/demo-world.json) has in us-east-1 or in eu-west-1, the regions taking the two in turn.
Every copy's identifiers, names and ARNs are its own (the demo's "demo" becomes a tag of the
region and copy, its region the copy's region); the answers that list a kind of resource list
every copy's, the answers about one resource are kept for each copy, and the answers that serve
any resource are kept once. The S3 buckets are copied COPIES times over the regions. The answers
of the whole account (Cost Explorer, Cost Optimization Hub, Athena) and ECS (whose services are
described by one answer) are kept as the demo has them. With every rule, 40 copies give about
19,500 findings.
"""
import copy
import json
import os
import re
import sys

DEMO_WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "demo-world.json")
REGIONS = ["us-east-1", "us-east-2", "us-west-1", "us-west-2", "eu-west-1", "eu-west-2", "eu-west-3",
           "eu-central-1", "eu-north-1", "ap-south-1", "ap-northeast-1", "ap-northeast-2",
           "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "ca-central-1", "sa-east-1"]
DEMO_REGIONS = ["us-east-1", "eu-west-1"]
# The operations whose answer lists the region's resources of a kind: a copy adds its own.
LISTINGS = {
    "ec2": {"DescribeInstances", "DescribeVolumes", "DescribeSnapshots", "DescribeImages",
            "DescribeLaunchTemplates", "DescribeSecurityGroups", "DescribeAddresses",
            "DescribeNatGateways", "DescribeReservedInstances", "DescribeNetworkInterfaces",
            "DescribeRouteTables"},
    "elbv2": {"DescribeLoadBalancers", "DescribeTargetGroups"},
    "bedrock": {"ListCustomModels", "ListImportedModels", "ListProvisionedModelThroughputs"},
    "ecr": {"DescribeRepositories"},
    "secretsmanager": {"ListSecrets"},
    "dynamodb": {"ListTables"},
    "lambda": {"ListFunctions"},
    "sagemaker": {"ListEndpoints", "ListNotebookInstances", "ListTrainingJobs", "ListApps"},
    "logs": {"DescribeLogGroups"},
    "redshift": {"DescribeClusters"},
    "elasticache": {"DescribeCacheClusters", "DescribeReservedCacheNodes"},
    "rds": {"DescribeDBInstances"},
    "resourcegroupstaggingapi": {"GetResources"},
    "s3": {"ListBuckets"},
}
# Regional services kept as one copy per region.
ONE_COPY = {"ecs", "application-autoscaling"}
# The demo's instance identifiers share this run of hex digits; a copy puts its tag inside it.
INSTANCE_HEX = "0a1b2c3d4e5f6"


def read_world(path):
    """A world file; its comments are whole lines starting with //."""
    with open(path) as f:
        return json.loads(re.sub(r"^\s*//.*$", "", f.read(), flags=re.M))


def renamed(value, names):
    """`value` with each text's (old, new) replacements of `names` made, keys left alone."""
    if isinstance(value, dict):
        return {key: renamed(item, names) for key, item in value.items()}
    if isinstance(value, list):
        return [renamed(item, names) for item in value]
    if isinstance(value, str):
        for old, new in names:
            value = value.replace(old, new)
    return value


def copy_names(tag, regions):
    """The replacements that make a copy: "demo" and the instance digits carry the tag (four hex
    digits, so identifiers keep their length and alphabet), and each demo region becomes the
    copy's region for it."""
    return [("demo", tag), (INSTANCE_HEX, INSTANCE_HEX[:4] + tag + INSTANCE_HEX[8:])] + \
        [(old, new) for old, new in regions.items() if old != new]


def joined_lists(responses):
    """The first response with each top-level list holding every response's items in turn."""
    out = copy.deepcopy(responses[0])
    for response in responses[1:]:
        for key, items in response.items():
            if isinstance(items, list) and isinstance(out.get(key), list):
                out[key] += items
    return out


def merged_answer(copies, listing):
    """One answer of an operation from its copies' answers (each the same form: a response, a
    wrapped response or error, or a list of those with matchers)."""
    first = copies[0]
    if isinstance(first, dict):
        if not listing or "error" in first or len(copies) == 1:
            return first
        if "response" in first:
            return dict(first, response=joined_lists([c["response"] for c in copies]))
        return joined_lists(copies)
    # A list of answers, tried in order: those whose matchers name a copy's own resources stay
    # apart, those matching alike in every copy (a filter, or no matcher at all) are merged as
    # above. Each answer keeps its place before the ones after it in the demo's list.
    alike = {}
    for position in range(len(first)):
        for answers in copies:
            key = json.dumps(answers[position].get("match"), sort_keys=True)
            alike.setdefault(key, []).append(answers[position])
    return [merged_answer(same, listing) for same in alike.values()]


def grown_service(name, answers, copies, regions):
    """A regional service's answers in every region: the demo region's copies."""
    out = {}
    for index, region in enumerate(regions):
        sources = [r for r in DEMO_REGIONS if r in answers]
        source = DEMO_REGIONS[index % 2] if DEMO_REGIONS[index % 2] in answers else sources[0]
        count = 1 if name in ONE_COPY else copies
        per_copy = [renamed(answers[source], copy_names("%02x%02x" % (index, c), {source: region}))
                    for c in range(count)]
        out[region] = {operation: merged_answer([c[operation] for c in per_copy],
                                                operation in LISTINGS.get(name, ()))
                       for operation in answers[source]}
    return out


def grown_buckets(answers, copies, regions):
    """The S3 answers with the buckets copied over the regions: copy c's us-east-1 buckets in
    region c, its eu-west-1 ones in the region eight further on."""
    per_copy = []
    for c in range(copies):
        home = {"us-east-1": regions[c % len(regions)],
                "eu-west-1": regions[(c + 8) % len(regions)]}
        per_copy.append(renamed(answers, copy_names("b%03x" % c, home)))
    return {operation: merged_answer([c[operation] for c in per_copy],
                                     operation in LISTINGS["s3"])
            for operation in answers}


def grown_world(copies, region_count=len(REGIONS)):
    if not 1 <= copies <= 255 or not 1 <= region_count <= len(REGIONS):
        raise ValueError("1 to 255 copies in 1 to %d regions" % len(REGIONS))
    regions = REGIONS[:region_count]
    world = read_world(DEMO_WORLD)
    account = world["accounts"][0]
    services = {}
    for name, answers in account["services"].items():
        if name == "s3":
            services[name] = grown_buckets(answers, copies, regions)
        elif any(key in DEMO_REGIONS for key in answers):
            services[name] = grown_service(name, answers, copies, regions)
        else:
            services[name] = answers
    grown = dict(account, services=services)
    return dict(world, regions=regions, accounts=[grown] + world["accounts"][1:])


def main():
    args = sys.argv[1:]
    region_count = len(REGIONS)
    if "--regions" in args:
        at = args.index("--regions")
        region_count = int(args[at + 1])
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    with open(args[1], "w") as out:
        json.dump(grown_world(int(args[0]), region_count), out)


if __name__ == "__main__":
    main()
