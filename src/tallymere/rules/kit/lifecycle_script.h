// The proposals that give a bucket a lifecycle configuration of one rule of ours: the script,
// guarded so that it never replaces rules it did not write, its document and the Terraform
// resource.
#pragma once

#include <string>
#include <vector>

namespace tallymere::rules {

// What one rule's script says and writes.
struct LifecycleScript {
  std::vector<std::string> comments;  // the comment lines after "#!/bin/bash"
  std::string bucket;                 // already sanitised; the script holds it in "$BUCKET"
  std::string rule_id;                // the "ID" of the lifecycle rule the document holds
  std::vector<std::string> document;  // the lifecycle configuration, line by line
  std::string announcement;           // echoed before the approval prompt
  std::string done;                   // echoed after the configuration was put
};

// The bash script: it reads the bucket's lifecycle configuration, going on with no rules only
// when S3 answers NoSuchLifecycleConfiguration and stopping with status 1, after printing the
// error, when the read or the count of rules fails; it stops with status 1 when the bucket
// holds a rule whose ID is not `rule_id` (the put replaces the whole configuration). Then it
// writes the document into a mktemp file that a trap removes, asks for YES and puts it. Only
// `bucket` comes from outside: `rule_id` and `document` are the rule's own constants.
std::string guarded_lifecycle_script(const LifecycleScript& script);

// The lifecycle configuration of one enabled rule `rule_id` over the whole bucket (an empty
// prefix filter), line by line: `actions` are the rule's action members, written as if the
// rule's members stood at the left margin.
std::vector<std::string> lifecycle_document(const std::string& rule_id,
                                            const std::vector<std::string>& actions);

// The Terraform resource that gives the bucket that one rule, as one multi-line element of
// text_lines: an aws_s3_bucket_lifecycle_configuration labelled tf_label(`label`) whose rule
// holds `blocks`, written as if the rule's body stood at the left margin. `bucket` must
// already be sanitised.
std::string terraform_lifecycle_configuration(const std::string& label, const std::string& bucket,
                                              const std::string& rule_id,
                                              const std::vector<std::string>& blocks);

}  // namespace tallymere::rules
