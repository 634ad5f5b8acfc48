// The proposed script that gives a bucket a lifecycle configuration of one rule of ours,
// guarded so that it never replaces rules it did not write.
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

}  // namespace tallymere::rules
