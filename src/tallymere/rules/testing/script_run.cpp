#include "tallymere/rules/testing/script_run.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace tallymere::rules::testing {
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

ScriptRun::ScriptRun(const std::string& script) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the runs within one process.
  folder_ = fs::temp_directory_path() /
            ("tallymere-script-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(folder_ / "bin");
  fs::create_directories(folder_ / "tmp");
  write(folder_ / "script.sh", script);
}

ScriptRun::~ScriptRun() { fs::remove_all(folder_); }

void ScriptRun::stub(const std::string& name, const std::string& body) const {
  write(folder_ / "bin" / name, "#!/bin/bash\n" + body);
  // A program run from PATH needs the execute bit; script.sh is passed to bash as an argument and
  // does not.
  fs::permissions(folder_ / "bin" / name, fs::perms::owner_all);
}

testing_support::CommandResult ScriptRun::run(const std::map<std::string, std::string>& env,
                                              const std::string& input) const {
  std::map<std::string, std::string> all = env;
  // Set after the copy, so these three win over the same names in `env`.
  all["PATH"] = (folder_ / "bin").string() + ":/usr/bin:/bin";
  all["TMPDIR"] = (folder_ / "tmp").string();
  all["STUB_DIR"] = folder_.string();
  return testing_support::run_command({"/bin/bash", (folder_ / "script.sh").string()}, all, input);
}

bool ScriptRun::temporary_folder_empty() const { return fs::is_empty(folder_ / "tmp"); }

std::string ScriptRun::read(const std::string& name) const {
  std::ifstream in(folder_ / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tallymere::rules::testing
