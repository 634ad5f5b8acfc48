/*
 * Runs chromium once as a child process and returns the DOM it prints on standard output. A
 * relative path is turned into a file URL first, and a missing browser or a non-zero exit becomes
 * an exception.
 */
#include "tests/support/headless_chromium.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

std::string as_url(const std::string& url_or_path) {
  if (url_or_path.find("://") != std::string::npos) return url_or_path;
  return "file://" + fs::absolute(url_or_path).string();
}

}  // namespace

std::string chromium_dump_dom(const std::string& url_or_path, int virtual_time_budget_ms,
                              int window_width) {
  if (access(kChromium, X_OK) != 0)
    throw std::runtime_error(std::string(kChromium) + " is missing: run scripts/setup");
  const TempFolder profile("tallymere-chromium");
  // The virtual time budget does not limit real time, so timeout ends a hung browser after 120
  // seconds. It then exits with 124, which takes the error path below.
  const CommandResult r = run_command(
      {"/usr/bin/timeout", "120", kChromium, "--headless", "--no-sandbox", "--disable-gpu",
       // Without these, chromium keeps calling home for updates, sync and field trials.
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--no-first-run", "--user-data-dir=" + profile.path().string(),
       "--window-size=" + std::to_string(window_width) + ",1000",
       "--virtual-time-budget=" + std::to_string(virtual_time_budget_ms), "--dump-dom",
       as_url(url_or_path)});
  if (r.status != 0)
    throw std::runtime_error("chromium ended with status " + std::to_string(r.status) + ": " +
                             r.err);
  return r.out;
}

}  // namespace tallymere::testing_support
