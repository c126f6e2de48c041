# The fuzz targets' seed corpora replayed in the test build: one program,
# fuzz_replay, carries every target's entry point, each renamed after its
# target by a wrapper source written here, and one test per target feeds it
# the target's corpus (fuzz/corpus/NAME). This proves each seed under the
# test build's sanitizers without the second, clang build of the library that
# real fuzzing (fuzz/run) needs.
include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
set(STRELL_FUZZ_REPLAY_DIR ${CMAKE_BINARY_DIR}/generated/fuzz_replay)
set(fuzz_wrappers "")
set(fuzz_declarations "")
set(fuzz_rows "")
foreach(name ${STRELL_FUZZ_TARGETS})
  set(wrapper ${STRELL_FUZZ_REPLAY_DIR}/${name}_entry.cpp)
  file(CONFIGURE OUTPUT ${wrapper} CONTENT "// Written by cmake/fuzz_replay.cmake.
#define LLVMFuzzerTestOneInput strell_fuzz_one_${name}
#define LLVMFuzzerInitialize strell_fuzz_initialize_${name}
#include \"fuzz/${name}_fuzz.cpp\"
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
")
  list(APPEND fuzz_wrappers ${wrapper})
  string(APPEND fuzz_declarations "extern \"C\" int strell_fuzz_one_${name}(const std::uint8_t*, std::size_t);
extern \"C\" int strell_fuzz_initialize_${name}(int*, char***) __attribute__((weak));
")
  string(APPEND fuzz_rows "    {\"${name}\", strell_fuzz_one_${name}, strell_fuzz_initialize_${name}},
")
endforeach()
file(CONFIGURE OUTPUT ${STRELL_FUZZ_REPLAY_DIR}/fuzz_replay_targets.hpp CONTENT "#pragma once
// Written by cmake/fuzz_replay.cmake: every fuzz target's renamed entry point.
#include <cstddef>
#include <cstdint>
#include <string_view>

${fuzz_declarations}
namespace strell_fuzz {

struct Target {
    std::string_view name;
    int (*one_input)(const std::uint8_t*, std::size_t);
    int (*initialize)(int*, char***);  // null where the target has none
};

inline const Target kTargets[] = {
${fuzz_rows}};

}  // namespace strell_fuzz
")

add_executable(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp ${fuzz_wrappers})
target_include_directories(fuzz_replay PRIVATE ${STRELL_FUZZ_REPLAY_DIR})
target_link_libraries(fuzz_replay PRIVATE strell_core tarnwick_app ${STRELL_FMT})
target_precompile_headers(fuzz_replay REUSE_FROM strell_core)
# The wrappers compile in batches: names at a target's file scope must
# differ from the other targets'.
strell_unity(fuzz_replay ${STRELL_TEST_UNITY_BATCH})
foreach(name ${STRELL_FUZZ_TARGETS})
  add_test(NAME fuzz.${name} COMMAND fuzz_replay ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  # The targets that take a file write it under TMPDIR.
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz
    ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/Testing/Temporary")
endforeach()
