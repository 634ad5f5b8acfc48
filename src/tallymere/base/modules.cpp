/*
 * Loads shared libraries by dotted name and runs their entry points. import_module finds the file
 * through module_dirs, opens it, calls the entry point and only then notes the name as loaded, so
 * a failed import can be tried again. One recursive mutex guards the loaded names and the added
 * folders, while the name of the running entry point is kept per thread.
 */
#include "tallymere/base/modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"

namespace tallymere::modules {
namespace {

namespace fs = std::filesystem;
constexpr const char* kEntryPoint = "tallymere_module_init";

std::recursive_mutex& registry_mutex() {
  static std::recursive_mutex m;
  return m;
}
std::set<std::string>& loaded() {
  static std::set<std::string> names;
  return names;
}
// Empty unless this thread is inside an entry point; loading_module() hands it out.
thread_local std::string running_entry_point;

std::vector<std::string>& added_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// The folder of the library that holds this code: where the build puts every module.
std::string own_dir() {
  // The function's own address serves as the probe: library_path finds the file that contains it.
  return fs::path(library_path(reinterpret_cast<const void*>(&own_dir))).parent_path().string();
}

std::string find_module_file(std::string_view dotted_name) {
  for (const auto& dir : module_dirs()) {
    fs::path candidate = fs::path(dir) / (std::string(dotted_name) + ".so");
    std::error_code ec;
    // With an error_code a missing folder counts as no match instead of throwing. The first folder
    // that has the file wins.
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

}  // namespace

std::vector<std::string> module_dirs() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("TALLYMERE_MODULE_PATH"); env != nullptr) {
    // Folders from the environment come first, then the added ones, then our own. Empty parts, as
    // in "a::b", are skipped.
    for (auto& d : base::split(env, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  {
    std::lock_guard lock(registry_mutex());
    dirs.insert(dirs.end(), added_dirs().begin(), added_dirs().end());
  }
  if (auto own = own_dir(); !own.empty()) dirs.push_back(own);
  return dirs;
}

void add_module_dir(std::string dir) {
  std::lock_guard lock(registry_mutex());
  if (std::find(added_dirs().begin(), added_dirs().end(), dir) == added_dirs().end())
    added_dirs().push_back(std::move(dir));
}

// The lock is recursive: an entry point may import the modules it needs.
void import_module(std::string_view dotted_name) {
  const std::string name(dotted_name);
  std::lock_guard lock(registry_mutex());
  // Checked under the lock, so a thread that waited for another's import of the same name finds it
  // done.
  if (loaded().count(name) != 0) return;

  std::string path = find_module_file(name);
  if (path.empty())
    throw ModuleError("Cannot load module " + name + ": no file " + name +
                      ".so in the module path");
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // module's symbols from resolving those of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw ModuleError("Cannot load module " + name + ": " + dlerror());
  auto init = reinterpret_cast<void (*)()>(dlsym(handle, kEntryPoint));
  if (init == nullptr) {
    dlclose(handle);
    throw ModuleError("Cannot load module " + name + ": it has no entry point " + kEntryPoint);
  }
  // Imports can nest: when a's entry point imports b, the name is b during the inner init() and
  // must return to a afterwards, also when init() throws.
  const std::string outer = std::exchange(running_entry_point, name);
  try {
    init();
    running_entry_point = outer;
  } catch (const std::exception& e) {
    running_entry_point = outer;
    throw ModuleError("Cannot load module " + name + ": its entry point failed: " + e.what());
  } catch (...) {
    running_entry_point = outer;
    throw ModuleError("Cannot load module " + name + ": its entry point failed");
  }
  // The library stays loaded for the life of the process: objects it registered live on.
  loaded().insert(name);
}

std::string loading_module() { return running_entry_point; }

std::vector<std::string> available_modules(std::string_view prefix) {
  // The set sorts the names and merges a module found in several folders.
  std::set<std::string> names;
  for (const auto& dir : module_dirs()) {
    std::error_code ec;
    // An unreadable folder sets ec and ends only its own scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto file = it->path().filename().string();
      if (file.size() <= 3 || !file.ends_with(".so") || !file.starts_with(prefix)) continue;
      names.insert(file.substr(0, file.size() - 3));
    }
  }
  return {names.begin(), names.end()};
}

std::string library_path(const void* address) {
  Dl_info info{};
  // dladdr reports failure with 0, unlike most C calls.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  const fs::path file = fs::absolute(info.dli_fname, ec);
  return ec ? std::string() : file.string();
}

}  // namespace tallymere::modules
