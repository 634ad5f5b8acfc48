// The modules stand in floors, and a floor includes only the floors below it: nothing under
// src/tallymere includes a header of the command line except the command line itself, and
// nothing but the command line includes the scan's steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace tallymere::testing_support {
namespace {

namespace fs = std::filesystem;

// The top floors, highest first: a file may include a header of one of them only when it lives
// in that floor or a higher one.
const std::vector<std::string> kTopFloors = {"cli", "scan"};

// The folder of `file` right below `root` ("cli" for root/cli/main.cpp).
std::string floor_of(const fs::path& root, const fs::path& file) {
  return fs::relative(file, root).begin()->string();
}

// The header an include directive names ("tallymere/cli/theme.h" of `#include <tallymere/cli/
// theme.h>` or `# include "tallymere/cli/theme.h"`), or "" for any other line.
std::string included_header(const std::string& line) {
  if (line.find("include") == std::string::npos) return "";
  static const std::regex include(R"(\s*#\s*include\s*["<]([^">]*)[">].*)");
  std::smatch match;
  return std::regex_match(line, match, include) ? match[1].str() : "";
}

// Each include of a top floor that its file may not make, as "path:line: text".
std::vector<std::string> upward_includes(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string floor = floor_of(root, entry.path());
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string header = included_header(line);
      for (const std::string& top : kTopFloors) {
        if (top == floor) break;  // this floor and the ones above it are its own or below it
        if (header.starts_with("tallymere/" + top + "/"))
          found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                          ": " + line);
      }
    }
  }
  return found;
}

TEST(Floors, NoModuleIncludesAFloorAboveItsOwn) {
  EXPECT_EQ(upward_includes(TALLYMERE_SOURCE_DIR "/src/tallymere"), std::vector<std::string>{});
}

TEST(Floors, AnIncludeOfAHigherFloorIsNamedWithItsFileAndLine) {
  struct Case {
    const char* file;
    const char* text;
    const char* found;  // nullptr: nothing upward
  };
  const Case cases[] = {
      {"providers/aws/sweep.cpp", "#include \"tallymere/cli/theme.h\"\n",
       "providers/aws/sweep.cpp:1: #include \"tallymere/cli/theme.h\""},
      {"rules/kit/basics.h", "#include <vector>\n#include \"tallymere/cli/commands.h\"\n",
       "rules/kit/basics.h:2: #include \"tallymere/cli/commands.h\""},
      {"cli/main.cpp", "#include \"tallymere/cli/theme.h\"\n", nullptr},
      {"cli/scan_command.cpp", "#include \"tallymere/scan/run.h\"\n", nullptr},
      {"scan/run.cpp", "#include \"tallymere/output/manifest.h\"\n", nullptr},
      {"scan/run.cpp", "#include \"tallymere/cli/commands.h\"\n",
       "scan/run.cpp:1: #include \"tallymere/cli/commands.h\""},
      {"store/database.cpp", "#include \"tallymere/scan/keeping.h\"\n",
       "store/database.cpp:1: #include \"tallymere/scan/keeping.h\""},
      {"output/manifest.cpp", "#include \"tallymere/output/manifest.h\"\n", nullptr},
      {"store/notes.txt", "#include \"tallymere/cli/theme.h\"\n", nullptr},
      {"store/database.cpp", "// see tallymere/cli/store_command.cpp\n", nullptr},
      {"providers/aws/sweep.cpp", "#include <tallymere/cli/theme.h>\n",
       "providers/aws/sweep.cpp:1: #include <tallymere/cli/theme.h>"},
      {"output/manifest.h", "#pragma once\n  #  include \"tallymere/scan/run.h\"\n",
       "output/manifest.h:2:   #  include \"tallymere/scan/run.h\""},
      {"output/manifest.h", "// #include \"tallymere/scan/run.h\"\n", nullptr},
  };
  for (const Case& c : cases) {
    TempFolder root("tallymere-floors");
    const fs::path file = root.path() / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.text;
    const std::vector<std::string> expected =
        c.found ? std::vector<std::string>{c.found} : std::vector<std::string>{};
    EXPECT_EQ(upward_includes(root.path()), expected) << c.file;
  }
}

}  // namespace
}  // namespace tallymere::testing_support
