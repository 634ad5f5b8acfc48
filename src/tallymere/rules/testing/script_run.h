// Runs a proposed shell script for a test, with stand-ins for the programs it calls (the AWS
// CLI above all) first on PATH and a temporary folder of its own.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/run_command.h"

namespace tallymere::rules::testing {

class ScriptRun {
 public:
  explicit ScriptRun(const std::string& script);
  ~ScriptRun();
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  // A stand-in for the program `name`: a bash script with this body.
  void stub(const std::string& name, const std::string& body) const;
  // Runs the script with bash, `env` added to the environment and `input` on its standard
  // input; PATH starts with the stand-ins, TMPDIR is the run's own temporary folder and
  // STUB_DIR the folder where stand-ins may keep files for read().
  testing_support::CommandResult run(const std::map<std::string, std::string>& env,
                                     const std::string& input) const;
  // True when nothing the script left behind is in its temporary folder.
  bool temporary_folder_empty() const;
  // A file a stand-in kept in STUB_DIR.
  std::filesystem::path path(const std::string& name) const { return folder_ / name; }
  // Its text, empty when there is none.
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace tallymere::rules::testing
