// Loading modules by dotted name: each module is "<dotted.name>.so" in a module folder and
// exports the entry point tallymere_module_init, which registers what the module offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Defines a module's entry point: TALLYMERE_MODULE_INIT { register_rule<MyRule>(); }
#define TALLYMERE_MODULE_INIT \
  extern "C" __attribute__((visibility("default"))) void tallymere_module_init()

namespace tallymere::modules {

// The folders searched for modules, in order: those of TALLYMERE_MODULE_PATH (":"-separated),
// then those added with add_module_dir, then the folder that holds the base library.
std::vector<std::string> module_dirs();
void add_module_dir(std::string dir);

// Loads the module once per process (thread-safe) and runs its entry point. Throws
// ModuleError naming the module when its file is missing, cannot be loaded, has no entry
// point, or the entry point throws; a later import of a failed module tries again.
void import_module(std::string_view dotted_name);

// The dotted name of the module whose entry point is running on this thread (the innermost
// one when an entry point imports another module); empty outside an entry point.
std::string loading_module();

// The dotted names of the modules in the module folders whose names start with `prefix`
// ("tallymere.rules."), sorted, each once.
std::vector<std::string> available_modules(std::string_view prefix);

// The file of the shared library (or program) whose code holds `address`, as the loader
// names it, made absolute (symbolic links are kept: a folder of links to modules is a module
// folder of its own); empty when the loader cannot tell. A module passes the address of one of
// its own functions to find the files delivered beside it.
std::string library_path(const void* address);

}  // namespace tallymere::modules
