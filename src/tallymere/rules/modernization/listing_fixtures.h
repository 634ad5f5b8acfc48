// What the modernization rule tests script alike: running EC2 instances, and DB instances with
// their tags, of the test account in us-east-1.
#pragma once

#include <string>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization::testing {

using rules::testing::kAccount;

// DescribeInstances answers one reservation of instances, each {InstanceId, InstanceType}
// with `fields` merged in (a null field removes it).
struct Instance {
  std::string id;
  std::string type;
  Json fields = Json::object();
};
inline void script_running(fake::FakeAws& aws, const std::vector<Instance>& instances) {
  Json listed = Json::array();
  for (const Instance& i : instances) {
    Json instance = {{"InstanceId", i.id}, {"InstanceType", i.type}};
    instance.merge_patch(i.fields);
    listed.push_back(instance);
  }
  aws.on("ec2", "describe_instances").returns({{"Reservations", {{{"Instances", listed}}}}});
}

inline std::string db_arn(const std::string& id) {
  return "arn:aws:rds:us-east-1:" + std::string(kAccount) + ":db:" + id;
}

// A DB instance as DescribeDBInstances lists it: its identifier and ARN, then `fields` (a
// null field removes one); and its tags: a map, a raw tag list, or null when reading them is
// refused.
struct ListedDatabase {
  std::string id;
  Json fields;
  Json tags;
};

// DescribeDBInstances lists the instances in order, and ListTagsForResource answers each
// one's ARN with its tags.
inline void script_databases(fake::FakeAws& aws, const std::vector<ListedDatabase>& databases) {
  Json listed = Json::array();
  for (const ListedDatabase& d : databases) {
    Json db = {{"DBInstanceIdentifier", d.id}, {"DBInstanceArn", db_arn(d.id)}};
    db.merge_patch(d.fields);
    listed.push_back(db);
    auto& read = aws.on("rds", "list_tags_for_resource").when({{"ResourceName", db_arn(d.id)}});
    if (d.tags.is_null()) {
      read.fails("AccessDenied", "not authorized to perform: rds:ListTagsForResource");
    } else {
      read.returns({{"TagList", d.tags.is_array() ? d.tags : rules::testing::tag_list(d.tags)}});
    }
  }
  aws.on("rds", "describe_db_instances").returns({{"DBInstances", listed}});
}

// The number of ListTagsForResource calls for the instance.
inline std::size_t db_tag_reads(const fake::FakeAws& aws, const std::string& id) {
  std::size_t reads = 0;
  for (const auto& call : aws.calls("rds", "list_tags_for_resource"))
    reads += call.params["ResourceName"] == db_arn(id);
  return reads;
}

}  // namespace tallymere::rules::modernization::testing
