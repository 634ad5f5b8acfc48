// Runs Debian's chromium headless on a page and returns its DOM after the page's scripts ran:
// how tests check a page (the dashboard, the HTML reports) as a reader's browser shows it.
#pragma once

#include <string>

namespace tallymere::testing_support {

// The serialised DOM of `url_or_path` (an http(s) or file URL, or a path to a local file)
// once `virtual_time_budget_ms` of virtual time has passed for its scripts and requests, in a
// window `window_width` pixels wide.
// Chromium runs as root without its sandbox, with a fresh empty profile and none of its own
// network traffic. Throws std::runtime_error when chromium is not installed (scripts/setup
// installs it) or fails; tests that need it fail rather than skip.
std::string chromium_dump_dom(const std::string& url_or_path, int virtual_time_budget_ms = 5000,
                              int window_width = 800);

}  // namespace tallymere::testing_support
