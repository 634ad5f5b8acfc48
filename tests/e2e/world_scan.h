// Runs `tallymere scan` over a fakeaws world (its two regions, or the regions the account
// enables), in a folder of the test's own, and reads its JSON report.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_command.h"
#include "tallymere/base/json.h"

namespace tallymere::testing_support {

// The rules of the installed modules, as `tallymere rules` lists them.
std::set<std::string> installed_rules();

// What a scan wrote on standard error besides the one warning that its price snapshot is more
// than half a year old, which every scan prints while the bundled snapshot is that old.
std::string err_besides_price_age(const std::string& err);

class WorldScanTest : public ::testing::Test {
 protected:
  WorldScanTest();
  ~WorldScanTest() override;

  // `tallymere scan` of the rules over us-east-1 and eu-west-1 with the bundled prices and no
  // AWS configuration of the machine; `extra` arguments follow.
  CommandResult scan(const std::string& rules, const std::vector<std::string>& extra = {},
                     std::map<std::string, std::string> env = {}) const;
  // `tallymere scan` of every installed rule over the regions the account has enabled (no
  // region or rule named), with the same settings; `extra` arguments follow.
  CommandResult scan_account(const std::vector<std::string>& extra = {},
                             std::map<std::string, std::string> env = {}) const;
  // The report the last scan wrote.
  Json envelope() const;

  const std::filesystem::path folder;

 private:
  // `tallymere scan` with the `selection` of regions and rules, then `extra`.
  CommandResult run_scan(const std::vector<std::string>& selection,
                         const std::vector<std::string>& extra,
                         std::map<std::string, std::string> env) const;
};

}  // namespace tallymere::testing_support
