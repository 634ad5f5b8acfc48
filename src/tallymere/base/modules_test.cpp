/*
 * Exercises the module loader against libraries in the build tree and one junk file written on the
 * spot. The fixture adds the test folder before each of its tests, and nothing here takes a folder
 * out again. A module that has loaded stays loaded for the process, so the tests do not start from
 * a blank loader when they share one. They cover failing imports, racing imports, listing with
 * search order, and the way back from a code address to its file.
 */
#include "tallymere/base/modules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::modules {
namespace {

const std::string kTestModules = TALLYMERE_BUILD_DIR "/tests/modules";

class ModulesTest : public testing::Test {
 protected:
  void SetUp() override { add_module_dir(kTestModules); }
};

TEST_F(ModulesTest, ImportErrorsNameTheModuleAndTheCause) {
  // A file that is no shared library at all.
  const auto junk_dir = std::filesystem::path(testing::TempDir()) / "tallymere_junk_modules";
  std::filesystem::create_directories(junk_dir);
  std::ofstream(junk_dir / "tallymere.testing.junk.so") << "not a library";
  add_module_dir(junk_dir.string());

  // Each cause is only a fragment of the message. The junk case looks for the name with ".so",
  // which the expected message prefix alone does not contain.
  const struct {
    const char* name;
    const char* cause;
  } cases[] = {
      {"tallymere.testing.missing", "no file tallymere.testing.missing.so in the module path"},
      {"tallymere.testing.junk", "tallymere.testing.junk.so"},
      {"tallymere.testing.no_entry_point", "it has no entry point tallymere_module_init"},
      {"tallymere.testing.throwing_init",
       "its entry point failed: registration refused for the test"},
  };
  for (const auto& c : cases) {
    // A failed import is tried again, and fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        import_module(c.name);
        // Reached only when the import returns normally. ADD_FAILURE records the failure without
        // throwing or returning, so the remaining attempts and cases still run.
        ADD_FAILURE() << "imported " << c.name;
      } catch (const ModuleError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with(std::string("Cannot load module ") + c.name + ": ")) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
      }
    }
  }
}

TEST_F(ModulesTest, EntryPointRunsOnceWhateverTheThreads) {
  // The capture must exist before the first import, because the record counted below is logged
  // during that import.
  base::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) import_module("tallymere.testing.logging_init");
    });
  for (auto& th : threads) th.join();
  import_module("tallymere.testing.logging_init");
  // 8 threads with 10 imports each, plus the one after the joins, make 81 imports but a single
  // record.
  EXPECT_EQ(capture.at(base::Level::info, "tallymere.testing.logging_init").size(), 1u);
}

TEST_F(ModulesTest, AvailableModulesListsByPrefixSortedAndOnce) {
  // The same folder through the environment too: still listed once.
  setenv("TALLYMERE_MODULE_PATH", (kTestModules + ":/nonexistent/dir").c_str(), 1);
  const auto names = available_modules("tallymere.testing.");
  const auto dirs = module_dirs();
  // Unset before the checks: ASSERT_GE leaves the test at once when it fails, and the variable
  // would then leak into later tests.
  unsetenv("TALLYMERE_MODULE_PATH");

  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find compares neighbours only, so it proves the absence of duplicates because the
  // names are sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* expected : {"tallymere.testing.logging_init", "tallymere.testing.no_entry_point",
                               "tallymere.testing.throwing_init"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("tallymere.testing.")) << name;
  EXPECT_TRUE(available_modules("tallymere.nothing.by.this.name").empty());

  // Search order: the environment, the added folders, then the folder of the base library.
  ASSERT_GE(dirs.size(), 4u);
  EXPECT_EQ(dirs[0], kTestModules);
  EXPECT_EQ(dirs[1], "/nonexistent/dir");
  // The folder given twice stays twice in the search path; only the list of names is freed of
  // duplicates.
  EXPECT_EQ(dirs[2], kTestModules);
  // Taken from the back, not by index, since other tests may have added folders in between.
  EXPECT_EQ(std::filesystem::path(dirs.back()),
            std::filesystem::path(TALLYMERE_BUILD_DIR "/lib/tallymere"));
}

TEST(LibraryPath, NamesTheFileThatHoldsTheCode) {
  const std::filesystem::path base(library_path(reinterpret_cast<const void*>(&import_module)));
  EXPECT_TRUE(base.is_absolute()) << base;
  EXPECT_EQ(base, std::filesystem::path(TALLYMERE_BUILD_DIR "/lib/tallymere/libtallymere_base.so"));
  int on_the_stack = 0;
  EXPECT_EQ(library_path(&on_the_stack), "");  // no library holds a stack variable
}

}  // namespace
}  // namespace tallymere::modules
