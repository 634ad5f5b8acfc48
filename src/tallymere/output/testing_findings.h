// Test helper: findings and envelopes of the outputs' tests, built from a few fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/output/manifest.h"

namespace tallymere::output::testing_support {

// The fields the narratives read; everything else keeps the Finding defaults.
struct FindingSpec {
  std::string category = "idle";
  std::string rule_id = "AWS-EC2-001";
  std::optional<double> waste = 0.0;
  std::optional<std::string> priority{};
  std::string confidence = "HIGH";
  std::string ownership = "UNKNOWN";
  std::optional<std::string> drift{};
  std::string pricing = "on-demand";
  std::string type = "ec2_instance";
};

inline core::FindingPtr make_finding(const FindingSpec& s, int index = 0) {
  auto f = std::make_shared<core::Finding>();
  f->tenant_id = "tenant-secret";
  f->account_id = "123456789012";
  f->region = "us-east-1";
  f->resource_id = "res-" + std::to_string(index);
  f->resource_type = s.type;
  f->rule_id = s.rule_id;
  f->category = core::Category(s.category);
  f->confidence = core::Confidence(s.confidence);
  f->estimated_monthly_waste_usd = s.waste;
  f->priority_label = s.priority;
  f->ownership_signal = core::OwnershipSignal(s.ownership);
  if (s.drift) f->drift_status = core::DriftStatus(*s.drift);
  f->pricing_basis = s.pricing;
  f->tags = {{"Owner", "tag-secret"}};
  f->evidence = {{"note", "evidence-secret"}};
  return f;
}

// An envelope of these findings with quick-profile defaults; totals are left at 0.
inline ScanEnvelope envelope_of(const std::vector<FindingSpec>& specs) {
  ScanEnvelope e;
  e.scan_profile = "quick";
  for (std::size_t i = 0; i < specs.size(); ++i)
    e.findings.push_back(make_finding(specs[i], static_cast<int>(i)));
  e.finding_count = static_cast<long long>(e.findings.size());
  return e;
}

// A scan whose texts are as long as real scans' (ARNs, a native rule id, MEDIUM levels, a
// six-figure amount, a proposal explained at length), for checks of how pages lay them out.
inline ScanEnvelope wide_texts_envelope() {
  ScanEnvelope e = envelope_of({{.category = "commitment_mismatch",
                                 .rule_id = "HUB-ComputeSavingsPlans",
                                 .waste = 123456.78,
                                 .priority = "P1",
                                 .confidence = "MEDIUM"},
                                {.category = "modernization",
                                 .rule_id = "AWS-ELASTICACHE-001",
                                 .waste = 1585.56,
                                 .priority = "P2",
                                 .confidence = "MEDIUM",
                                 .type = "sagemaker:notebook-instance"},
                                {.category = "overprovisioned", .waste = std::nullopt}});
  const char* const resources[] = {
      "arn:aws:elasticloadbalancing:ap-southeast-2:111122223333:loadbalancer/net/"
      "demo-eu-ingest/a1b2c3d4e5f60718",
      "d-0demo0000000001/demo-analyst/JupyterLab/default", "demo-web"};
  for (std::size_t i = 0; i < e.findings.size(); ++i) {
    core::Finding& f = *e.findings[i];
    f.resource_id = resources[i];
    f.region = i == 0 ? "ap-southeast-2" : "us-east-1";
    f.impact_scope = core::BlastRadiusLevel::MEDIUM;
    f.priority_score = 90.0 - static_cast<double>(i);
    f.remediation = core::Remediation{
        .preconditions = {"No clients are still calling this endpoint"},
        .estimated_effort_minutes = 120,
        .rollback_steps = {"Recreate the endpoint from its preserved configuration"},
        .risk_summary = "Clients still invoking the endpoint fail until a replacement is deployed"};
  }
  summarise_findings(e);
  return e;
}

}  // namespace tallymere::output::testing_support
