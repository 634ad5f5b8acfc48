#include "tallymere/providers/aws/iam_permissions.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

namespace tallymere::providers::aws {

// IAM action names follow the API operation names, except where a service authorises
// under another name: S3 (ListBuckets is s3:ListAllMyBuckets, ListObjectsV2 is
// s3:ListBucket, GetBucketLifecycleConfiguration is s3:GetLifecycleConfiguration, ...),
// and the prefixes of ELBv2 (elasticloadbalancing), CloudWatch Logs (logs) and the
// Resource Groups Tagging API (tag). sts:GetCallerIdentity is never denied, but is listed
// wherever a rule makes the call so that each entry reads as the rule's full set of calls.

const RulePermissionTable& rule_permission_table() {
  static const RulePermissionTable table = {
      // Idle resources.
      // Stopped EC2 instances and the volumes they keep paying for.
      {"AWS-EC2-001", {"sts:GetCallerIdentity", "ec2:DescribeInstances", "ec2:DescribeVolumes"}},
      // Load balancers without traffic or healthy targets.
      {"AWS-ELB-001",
       {"sts:GetCallerIdentity", "elasticloadbalancing:DescribeLoadBalancers",
        "elasticloadbalancing:DescribeTags", "elasticloadbalancing:DescribeTargetGroups",
        "elasticloadbalancing:DescribeTargetHealth", "cloudwatch:GetMetricStatistics"}},
      // NAT gateways that move no bytes and hold no connections.
      {"AWS-NGW-001",
       {"sts:GetCallerIdentity", "ec2:DescribeNatGateways", "ec2:DescribeRouteTables",
        "cloudwatch:GetMetricStatistics"}},
      // DynamoDB tables without reads or writes.
      {"AWS-DDB-001",
       {"sts:GetCallerIdentity", "dynamodb:ListTables", "dynamodb:DescribeTable",
        "dynamodb:ListTagsOfResource", "cloudwatch:GetMetricStatistics"}},
      // S3 buckets without requests.
      {"AWS-S3-005",
       {"sts:GetCallerIdentity", "s3:ListAllMyBuckets", "s3:GetBucketLocation",
        "s3:GetBucketTagging", "s3:GetMetricsConfiguration", "s3:GetBucketNotification",
        "cloudwatch:GetMetricStatistics"}},
      // Lambda functions without invocations (and their provisioned concurrency).
      {"AWS-LAMBDA-001",
       {"sts:GetCallerIdentity", "lambda:ListFunctions", "lambda:GetFunction",
        "lambda:ListProvisionedConcurrencyConfigs", "cloudwatch:GetMetricStatistics"}},
      // SageMaker endpoints without invocations.
      {"AWS-SM-002",
       {"sts:GetCallerIdentity", "sagemaker:ListEndpoints", "sagemaker:DescribeEndpoint",
        "sagemaker:DescribeEndpointConfig", "sagemaker:ListTags",
        "cloudwatch:GetMetricStatistics"}},
      // SageMaker notebook instances without CPU use.
      {"AWS-SM-001",
       {"sts:GetCallerIdentity", "sagemaker:ListNotebookInstances", "sagemaker:ListTags",
        "cloudwatch:GetMetricStatistics"}},
      // Log groups that receive no events.
      {"AWS-CWL-001",
       {"sts:GetCallerIdentity", "logs:DescribeLogGroups", "logs:DescribeLogStreams",
        "logs:ListTagsLogGroup"}},
      // Redshift clusters without CPU use or connections.
      {"AWS-RS-002",
       {"sts:GetCallerIdentity", "redshift:DescribeClusters", "cloudwatch:GetMetricStatistics"}},

      // Orphaned resources.
      // Unattached EBS volumes (and whether snapshots back them).
      {"AWS-EBS-001", {"sts:GetCallerIdentity", "ec2:DescribeVolumes", "ec2:DescribeSnapshots"}},
      // Snapshots whose volume is gone, and the images that may still use them.
      {"AWS-SNAP-001",
       {"sts:GetCallerIdentity", "ec2:DescribeSnapshots", "ec2:DescribeVolumes",
        "ec2:DescribeImages"}},
      // Own AMIs that no instance or launch template uses.
      {"AWS-AMI-001",
       {"sts:GetCallerIdentity", "ec2:DescribeImages", "ec2:DescribeInstances",
        "ec2:DescribeLaunchTemplates", "ec2:DescribeLaunchTemplateVersions"}},
      // Security groups that no network interface uses.
      {"AWS-SG-001",
       {"sts:GetCallerIdentity", "ec2:DescribeSecurityGroups", "ec2:DescribeNetworkInterfaces"}},
      // Elastic IPs without an association.
      {"AWS-EIP-001", {"sts:GetCallerIdentity", "ec2:DescribeAddresses"}},
      // Empty S3 buckets without a lifecycle configuration.
      {"AWS-S3-001",
       {"sts:GetCallerIdentity", "s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:ListBucket",
        "s3:GetLifecycleConfiguration", "s3:GetBucketTagging", "s3:GetBucketNotification"}},
      // Incomplete multipart uploads that no lifecycle rule aborts.
      {"AWS-S3-003",
       {"sts:GetCallerIdentity", "s3:ListAllMyBuckets", "s3:GetBucketLocation",
        "s3:GetBucketTagging", "s3:GetLifecycleConfiguration", "s3:ListBucketMultipartUploads",
        "s3:ListMultipartUploadParts"}},
      // Custom and imported Bedrock models without invocations.
      {"AWS-BEDROCK-003",
       {"bedrock:ListCustomModels", "bedrock:ListImportedModels", "bedrock:ListTagsForResource",
        "cloudwatch:GetMetricStatistics"}},
      // ECR repositories without a lifecycle policy, sized by their images.
      {"AWS-ECR-001",
       {"sts:GetCallerIdentity", "ecr:DescribeRepositories", "ecr:ListTagsForResource",
        "ecr:GetLifecyclePolicy", "ecr:DescribeImages"}},
      // Secrets nobody has read for a long time.
      {"AWS-SECRETS-001", {"sts:GetCallerIdentity", "secretsmanager:ListSecrets"}},
      // SageMaker Studio apps left running.
      {"AWS-SM-003", {"sts:GetCallerIdentity", "sagemaker:ListApps", "sagemaker:DescribeApp"}},

      // Overprovisioned resources.
      // Running EC2 instances with low CPU use.
      {"AWS-EC2-002",
       {"sts:GetCallerIdentity", "ec2:DescribeInstances", "cloudwatch:GetMetricStatistics"}},
      // RDS instances with low CPU use and few connections.
      {"AWS-RDS-001",
       {"sts:GetCallerIdentity", "rds:DescribeDBInstances", "rds:ListTagsForResource",
        "cloudwatch:GetMetricStatistics"}},
      // gp2 volumes that gp3 would serve for less, and io1/io2 volumes with little I/O.
      {"AWS-EBS-002",
       {"sts:GetCallerIdentity", "ec2:DescribeVolumes", "cloudwatch:GetMetricStatistics"}},
      // Provisioned DynamoDB tables without auto scaling.
      {"AWS-DDB-002",
       {"sts:GetCallerIdentity", "dynamodb:ListTables", "dynamodb:DescribeTable",
        "dynamodb:ListTagsOfResource", "application-autoscaling:DescribeScalableTargets"}},
      // Fargate services without auto scaling.
      {"AWS-ECS-001",
       {"sts:GetCallerIdentity", "ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices",
        "ecs:ListTagsForResource", "application-autoscaling:DescribeScalableTargets"}},
      // On-demand Bedrock traffic that batch inference would serve for less.
      {"AWS-BEDROCK-004",
       {"cloudwatch:ListMetrics", "cloudwatch:GetMetricStatistics", "ce:GetCostAndUsage"}},
      // Large S3 buckets in STANDARD without lifecycle or Intelligent-Tiering.
      {"AWS-S3-002",
       {"sts:GetCallerIdentity", "s3:ListAllMyBuckets", "s3:GetBucketLocation",
        "s3:GetBucketTagging", "s3:GetLifecycleConfiguration",
        "s3:GetIntelligentTieringConfiguration", "cloudwatch:GetMetricStatistics"}},
      // Versioned buckets without a noncurrent-version lifecycle rule.
      {"AWS-S3-004",
       {"sts:GetCallerIdentity", "s3:ListAllMyBuckets", "s3:GetBucketLocation",
        "s3:GetBucketTagging", "s3:GetBucketVersioning", "s3:GetLifecycleConfiguration",
        "cloudwatch:GetMetricStatistics"}},
      // Log groups that keep events forever.
      {"AWS-CWL-002", {"sts:GetCallerIdentity", "logs:DescribeLogGroups", "logs:ListTagsLogGroup"}},
      // CloudTrail trails that record the same events twice.
      {"AWS-CT-001", {"sts:GetCallerIdentity", "cloudtrail:DescribeTrails"}},

      // Modernization.
      // Running EC2 instances of an older generation.
      {"AWS-EC2-004", {"sts:GetCallerIdentity", "ec2:DescribeInstances"}},
      // RDS instances of an older class generation.
      {"AWS-RDS-002",
       {"sts:GetCallerIdentity", "rds:DescribeDBInstances", "rds:ListTagsForResource"}},
      // RDS engine versions in paid extended support.
      {"AWS-RDS-003",
       {"sts:GetCallerIdentity", "rds:DescribeDBInstances", "rds:ListTagsForResource"}},
      // x86 EC2 instances with a Graviton equivalent.
      {"AWS-EC2-005", {"sts:GetCallerIdentity", "ec2:DescribeInstances"}},
      // io1 volumes that io2 replaces in place at the same price.
      {"AWS-EBS-003", {"sts:GetCallerIdentity", "ec2:DescribeVolumes"}},
      // Fargate task definitions on x86 that could run on Graviton.
      {"AWS-ECS-002",
       {"sts:GetCallerIdentity", "ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices",
        "ecs:DescribeTaskDefinition", "ecs:ListTagsForResource"}},
      // Lambda functions on x86 that could run on arm64.
      {"AWS-LAMBDA-003", {"sts:GetCallerIdentity", "lambda:ListFunctions", "lambda:ListTags"}},
      // SageMaker training jobs without managed spot training.
      {"AWS-SM-004",
       {"sts:GetCallerIdentity", "sagemaker:ListTrainingJobs", "sagemaker:DescribeTrainingJob",
        "sagemaker:ListTags"}},
      // Provisioned throughput bought on a superseded Bedrock model version.
      {"AWS-BEDROCK-002",
       {"bedrock:ListProvisionedModelThroughputs", "bedrock:ListFoundationModels",
        "bedrock:ListTagsForResource"}},
      // Bedrock spend concentrated on top-tier models (read from Cost Explorer).
      {"AWS-BEDROCK-005", {"ce:GetCostAndUsage"}},

      // Schedule blindness.
      // EC2 instances running around the clock without a schedule.
      {"AWS-EC2-003", {"ec2:DescribeInstances", "cloudwatch:GetMetricStatistics"}},
      // Redshift clusters without pause and resume schedules.
      {"AWS-RS-001",
       {"sts:GetCallerIdentity", "redshift:DescribeClusters", "redshift:DescribeScheduledActions"}},

      // Commitment mismatch.
      // Under-used Reserved Instances.
      {"AWS-RI-001", {"ce:GetReservationUtilization"}},
      // Reserved Instances about to expire.
      {"AWS-RI-002", {"ec2:DescribeReservedInstances"}},
      // ElastiCache clusters running on demand without reserved nodes.
      {"AWS-ELASTICACHE-001",
       {"elasticache:DescribeReservedCacheNodes", "elasticache:DescribeCacheClusters",
        "elasticache:ListTagsForResource"}},
      // Under-used Bedrock provisioned throughput.
      {"AWS-BEDROCK-001",
       {"bedrock:ListProvisionedModelThroughputs", "bedrock:ListTagsForResource",
        "cloudwatch:GetMetricStatistics"}},
      // Under-used Savings Plans.
      {"AWS-SP-001", {"ce:GetSavingsPlansUtilizationDetails"}},
      // Low Savings Plans coverage.
      {"AWS-SP-002", {"ce:GetSavingsPlansCoverage"}},
  };
  return table;
}

namespace {

const std::vector<std::string>* find_entry(const std::string& rule_id) {
  const auto& table = rule_permission_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& entry) { return entry.first == rule_id; });
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> rule_permissions(const std::string& rule_id) {
  if (const auto* actions = find_entry(rule_id)) return *actions;
  throw LookupError("no IAM permissions listed for rule '" + rule_id + "'");
}

std::vector<std::string> rule_permissions_or(const std::string& rule_id,
                                             std::vector<std::string> fallback) {
  if (const auto* actions = find_entry(rule_id)) return *actions;
  return fallback;
}

// The account lookup and region discovery of every scan, and the host's spend figure
// behind the share of waste in total spend.
const std::vector<std::string> COMMON_PERMISSIONS = {
    "sts:GetCallerIdentity",
    "ec2:DescribeRegions",
    "ce:GetCostAndUsage",
};

const std::vector<std::string> PRICING_PERMISSIONS = {
    "pricing:GetProducts",
};

// The recommendation calls, and the resource reads that Compute Optimizer's
// recommendation calls also require of the caller.
const std::vector<std::string> INGESTION_PERMISSIONS = {
    "compute-optimizer:GetEC2InstanceRecommendations",
    "compute-optimizer:GetEBSVolumeRecommendations",
    "compute-optimizer:GetLambdaFunctionRecommendations",
    "ec2:DescribeInstances",
    "ec2:DescribeVolumes",
    "lambda:ListFunctions",
    "lambda:ListProvisionedConcurrencyConfigs",
    "cost-optimization-hub:ListRecommendations",
};

const std::vector<std::string> CUR_PERMISSIONS = {
    "athena:StartQueryExecution",
    "athena:GetQueryExecution",
    "athena:GetQueryResults",
    "glue:GetDatabase",
    "glue:GetTable",
    "glue:GetPartition",
    "glue:GetPartitions",
    "s3:GetBucketLocation",
};

const std::vector<std::string> ORG_PERMISSIONS = {
    "organizations:ListAccounts",
    "sts:AssumeRole",
};

const std::vector<std::string> TAGGING_PERMISSIONS = {
    "tag:GetResources",
};

const std::vector<std::string> BEDROCK_PERMISSIONS = {
    "bedrock:ListProvisionedModelThroughputs",
    "bedrock:ListCustomModels",
    "bedrock:ListImportedModels",
    "bedrock:ListFoundationModels",
    "bedrock:ListTagsForResource",
};

// HeadObject and pre-signed GET links are authorised as s3:GetObject, ListObjectsV2 as
// s3:ListBucket. No KMS action: the archive writes with SSE-KMS under the account's
// AWS-managed S3 key, whose key policy admits callers that come through S3; a bucket that
// encrypts with a customer key must admit the role in that key's own policy.
const std::vector<std::string> SCAN_ARCHIVE_PERMISSIONS = {
    "s3:GetBucketLocation", "s3:ListBucket", "s3:GetObject", "s3:PutObject", "s3:DeleteObject",
};

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
