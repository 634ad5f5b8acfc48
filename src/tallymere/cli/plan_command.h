// `tallymere plan`: the AWS calls, permissions and request costs of a scan, without
// calling AWS.
#pragma once

#include <CLI/CLI.hpp>

namespace tallymere::cli {

void add_plan_command(CLI::App& app);

}  // namespace tallymere::cli
