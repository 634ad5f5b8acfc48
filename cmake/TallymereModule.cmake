# Helpers that build tallymere's modules and tests.
#
# tallymere_module(<dotted.name> SOURCES ... [LOADS <dotted.module> ...] [LIBS ...])
#   Builds one module as the shared library "<dotted.name>.so" (that is also its soname)
#   in the module folder. The library exports the entry point tallymere_module_init.
#   LOADS names the modules it loads; they become its runtime dependencies, found in
#   its own folder through the "$ORIGIN" runpath. Each module of the module folder is
#   listed in the global property TALLYMERE_MODULES (what the program loads at run time).
#
# tallymere_rule(<family> <name> [LOADS <dotted.module> ...] [LIBS ...])
#   The rule module tallymere.rules.<family>.<name>, built from <name>.cpp. Besides LOADS and
#   LIBS it loads the rule contract, confidence scoring and the remediation helpers, and links
#   the rule kit, the registry and the permission table. The module is appended to the folder's
#   TALLYMERE_RULE_MODULES property, which the folder's test programs link.
#
# tallymere_library(<target> SOURCES ... [LIBS ...])
#   An ordinary shared library (the base kit, the AWS wire layer), placed beside the
#   modules so that they resolve it the same way.
#
# tallymere_test(<name> SOURCES ... [LIBS ...])
#   A GoogleTest program whose cases are registered with CTest one by one.

function(_tallymere_shared_library target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Sanitizer and fuzzer runtimes come with the program, not with each library.
  if(NOT TALLYMERE_SANITIZE AND NOT TALLYMERE_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

function(tallymere_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TALLYMERE_MODULE_DIR})
  _tallymere_shared_library(${target})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

function(tallymere_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LOADS;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${TALLYMERE_MODULE_DIR})
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  _tallymere_shared_library(${name})
  if(NOT ARG_OUTPUT_DIRECTORY STREQUAL TALLYMERE_MODULE_DIR)
    # Outside the module folder (test modules): find the real modules there.
    set_property(TARGET ${name} APPEND PROPERTY BUILD_RPATH "${TALLYMERE_MODULE_DIR}")
  else()
    set_property(GLOBAL APPEND PROPERTY TALLYMERE_MODULES ${name})
  endif()
  target_link_libraries(${name} PUBLIC tallymere_base ${ARG_LOADS} ${ARG_LIBS})
endfunction()

function(tallymere_rule family name)
  cmake_parse_arguments(ARG "" "" "LOADS;LIBS" ${ARGN})
  set(module tallymere.rules.${family}.${name})
  tallymere_module(${module}
    SOURCES ${name}.cpp
    LOADS tallymere.core.preview tallymere.core.rule_core tallymere.core.confidence
          tallymere.remediation.sanitize ${ARG_LOADS}
    LIBS tallymere_rule_kit tallymere.rules.registry tallymere.providers.aws.iam_permissions
         ${ARG_LIBS})
  set_property(DIRECTORY APPEND PROPERTY TALLYMERE_RULE_MODULES ${module})
endfunction()

function(tallymere_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin
    BUILD_RPATH "${TALLYMERE_MODULE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find fixtures, programs and test modules through these two paths.
  target_compile_definitions(${name} PRIVATE
    TALLYMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALLYMERE_BUILD_DIR="${CMAKE_BINARY_DIR}")
  # No test may reach the real EC2 instance metadata address while looking for credentials.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
endfunction()

# tallymere_client_dependency(<test>)
#   A test of the language-model narrative: it needs the Anthropic client module when the
#   build has one, and learns whether it does from TALLYMERE_HAS_ANTHROPIC_CLIENT (1 or 0).
function(tallymere_client_dependency test)
  if(TALLYMERE_ANTHROPIC_CLIENT)
    add_dependencies(${test} tallymere.output.anthropic_client)
    target_compile_definitions(${test} PRIVATE TALLYMERE_HAS_ANTHROPIC_CLIENT=1)
  else()
    target_compile_definitions(${test} PRIVATE TALLYMERE_HAS_ANTHROPIC_CLIENT=0)
  endif()
endfunction()
