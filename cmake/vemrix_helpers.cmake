# Build-time helpers: the precompiled headers and the per-folder test executables.

# Precompiled headers hold only third-party and standard headers (never the
# project's own, so editing a project header rebuilds only its users). Turn
# them off with -DVEMRIX_PCH=OFF to check that every file includes what it uses.
option(VEMRIX_PCH "Precompile the heavy third-party headers" ON)

# Unity builds of the test executables: the files of one test folder compile
# together, VEMRIX_UNITY_BATCH at a time, so the templates and inline
# functions they share are compiled once per batch instead of once per file.
# Test files give their file-local helpers distinctive names for this.
option(VEMRIX_UNITY_TESTS "Compile the files of each test folder together" ON)
set(VEMRIX_UNITY_BATCH 16 CACHE STRING "Test files per unity translation unit")
# 0: every GoogleTest test is a CTest test of its own (ctest -R NAME runs one
# test, in a process of its own). N > 0: each test program is N CTest tests
# (NAME/shard0 ..), each running its share of the program's tests in one
# process; CI takes this, since most of a per-test process's time is start-up.
set(VEMRIX_TEST_SHARDS 0 CACHE STRING "Processes per test program (0: one per test)")

# Unity builds of the library: its .cpp files compile VEMRIX_UNITY_LIBRARY_BATCH
# at a time (0: all in one), which parses the shared headers and instantiates
# the shared templates once per batch. Names local to a .cpp file must
# therefore be unique across the library. Files that compile their SIMD
# kernels once per instruction set stay separate.
option(VEMRIX_UNITY_LIBRARY "Compile the library's files together" ON)
set(VEMRIX_UNITY_LIBRARY_BATCH 32 CACHE STRING "Library files per unity translation unit")
function(vemrix_unity_library TARGET)
  if(VEMRIX_UNITY_LIBRARY)
    set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${VEMRIX_UNITY_LIBRARY_BATCH})
  endif()
endfunction()

# The optimisation level of the test code outside the sanitizer build; empty:
# the build's level. The library keeps the build's level (the optimised build
# tests the optimised library, whose objects the test programs link first, so
# its inline copies are the ones kept); the test code at -O0 compiles in about
# half the time of -O3. Release builds take -O0 unless told otherwise.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_vemrix_test_optimize_default -O0)
else()
  set(_vemrix_test_optimize_default "")
endif()
set(VEMRIX_TEST_OPTIMIZE "${_vemrix_test_optimize_default}" CACHE STRING
  "Optimisation flag of the test code (empty: the build's level)")

set(VEMRIX_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdlib>
  <cstring> <filesystem> <functional> <limits> <map> <memory> <mutex> <numeric>
  <optional> <random> <span> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>)

# vemrix_add_pch_owner(NAME): an empty executable that owns a precompiled
# header other executables reuse (REUSE_FROM): they must compile with its flags.
function(vemrix_add_pch_owner NAME)
  set(_src ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// Owner of a shared precompiled header.\nint main() { return 0; }\n")
  endif()
  add_executable(${NAME} ${_src})
endfunction()

# vemrix_add_test_dirs(ROOT): one GoogleTest executable per top-level test
# folder (tests/engine/** -> test_engine), so the unity batches are large and
# the library is linked a few times only. A folder named *unavailable holds
# tests that need a process of their own (a library that failed to load stays
# failed): it is an executable of its own, named after its path
# (tests/api/gpu_unavailable -> test_api_gpu_unavailable). All test executables
# share one precompiled header (GoogleTest, the JSON library, fmt and the
# standard library), built once by vemrix_test_pch.
function(vemrix_add_test_dirs ROOT)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${ROOT}/*_test.cpp)
  set(_groups "")
  foreach(_t ${_tests})
    get_filename_component(_d ${_t} DIRECTORY)
    file(RELATIVE_PATH _rel ${ROOT} ${_d})
    if(NOT _rel MATCHES "unavailable$")
      string(REGEX REPLACE "/.*" "" _rel ${_rel})
    endif()
    string(REPLACE "/" "_" _group "${_rel}")
    list(APPEND _groups ${_group})
    list(APPEND _srcs_${_group} ${_t})
  endforeach()
  list(REMOVE_DUPLICATES _groups)

  set(_pch_owner "")
  if(VEMRIX_PCH)
    # Every user of a shared precompiled header must compile with the same
    # flags, definitions and include directories as its owner: the owner is
    # an (empty) executable too, since executables compile as -fPIE.
    vemrix_add_pch_owner(vemrix_test_pch)
    vemrix_test_target_settings(vemrix_test_pch ${ROOT})
    target_precompile_headers(vemrix_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
      ${VEMRIX_PCH_STD_HEADERS})
    set(_pch_owner vemrix_test_pch)
  endif()

  file(GLOB_RECURSE _support CONFIGURE_DEPENDS ${ROOT}/support/*.cpp)
  # support/*_main.cpp are programs of their own (the hub launcher).
  list(FILTER _support EXCLUDE REGEX "_main\\.cpp$")
  if(_support)
    add_library(vemrix_test_support STATIC ${_support})
    vemrix_test_target_settings(vemrix_test_support ${ROOT})
  endif()
  foreach(_group ${_groups})
    set(_name test_${_group})
    add_executable(${_name} ${_srcs_${_group}})
    vemrix_test_target_settings(${_name} ${ROOT})
    target_link_libraries(${_name} PRIVATE GTest::gtest_main)
    if(TARGET vemrix_test_support)
      target_link_libraries(${_name} PRIVATE vemrix_test_support)
    endif()
    if(_pch_owner)
      target_precompile_headers(${_name} REUSE_FROM ${_pch_owner})
    endif()
    if(VEMRIX_UNITY_TESTS)
      set_target_properties(${_name} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${VEMRIX_UNITY_BATCH})
    endif()
    if(VEMRIX_TEST_SHARDS GREATER 0)
      # A few processes per program, each running every Nth test: starting a
      # sanitized test program (shadow memory, a 100 MB binary, the GPU
      # driver) costs about a quarter second, once per process.
      math(EXPR _last "${VEMRIX_TEST_SHARDS} - 1")
      foreach(_i RANGE ${_last})
        add_test(NAME ${_name}/shard${_i} COMMAND ${_name} --gtest_brief=1)
        set_tests_properties(${_name}/shard${_i} PROPERTIES TIMEOUT 600 ENVIRONMENT
          "GTEST_TOTAL_SHARDS=${VEMRIX_TEST_SHARDS};GTEST_SHARD_INDEX=${_i}")
      endforeach()
    else()
      gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# The compile settings every test target shares (so they can share one
# precompiled header).
function(vemrix_test_target_settings TARGET ROOT)
  target_link_libraries(${TARGET} PUBLIC vemrix_core GTest::gtest GTest::gmock)
  target_include_directories(${TARGET} PUBLIC ${ROOT})
  target_compile_definitions(${TARGET} PUBLIC VEMRIX_TEST_DATA_DIR="${ROOT}/data")
  if(VEMRIX_SANITIZE)
    # The sanitizers check the test code as well at -O0, which compiles in
    # half the time; the library keeps the build's optimisation level.
    target_compile_options(${TARGET} PRIVATE -O0)
  elseif(VEMRIX_TEST_OPTIMIZE)
    target_compile_options(${TARGET} PRIVATE ${VEMRIX_TEST_OPTIMIZE})
  endif()
  # The library's objects come first on the link line: of an inline function
  # both compile (the JSON parser, containers, array accessors), the linker
  # keeps the first copy, which would otherwise be the less optimised one of
  # the test objects, also for the library's own calls. So the tests run the
  # library as it ships (and the sanitized tests take a fifth less time).
  get_target_property(_type ${TARGET} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${TARGET} PRIVATE
      "SHELL:-Wl,--whole-archive $<TARGET_FILE:vemrix_core> -Wl,--no-whole-archive")
  endif()
endfunction()
