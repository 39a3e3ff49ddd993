# Fuzz targets: one libFuzzer program per reader of bytes that arrive from
# outside. A target is a source file in fuzz/ that defines
# LLVMFuzzerTestOneInput, declared with one line in fuzz/CMakeLists.txt:
#
#   pemu_fuzz_target(<name> SOURCES <file> [<more sources>...] RUNS <n> [LIBS <libs>...])
#
# Its sources are compiled once, with the entry point renamed so that every
# target links into fuzz_regression_tests, which replays the reproducer files
# in tests/fuzz/<name>/ (label fuzz). With PEMU_FUZZ (clang) the target is also
# the libFuzzer program bin/<name>_fuzzer, whose entry point calls the renamed
# one, and the CTest test fuzz.<name>, which runs it on <n> inputs from the
# seeds that fuzz/make-seeds.sh writes.

set(PEMU_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)
set(PEMU_FUZZ_CORPUS ${CMAKE_BINARY_DIR}/fuzz-corpus)

function(pemu_fuzz_target name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  add_library(pemu_fuzz_${name} OBJECT ${ARG_SOURCES})
  target_compile_definitions(pemu_fuzz_${name} PRIVATE PEMU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             LLVMFuzzerTestOneInput=PemuFuzz_${name})
  target_include_directories(pemu_fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pemu_fuzz_${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY PEMU_FUZZ_TARGETS ${name})
  if(NOT PEMU_FUZZ)
    return()
  endif()
  set(entry ${CMAKE_CURRENT_BINARY_DIR}/entry/${name}.cpp)
  file(CONFIGURE OUTPUT ${entry} CONTENT [=[
#include <cstddef>
#include <cstdint>
extern "C" int PemuFuzz_@name@(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return PemuFuzz_@name@(data, size);
}
]=] @ONLY)
  add_executable(${name}_fuzzer ${entry})
  target_link_libraries(${name}_fuzzer PRIVATE pemu_fuzz_${name})
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${name}
           COMMAND ${name}_fuzzer -runs=${ARG_RUNS} -seed=1 -timeout=60 -rss_limit_mb=2048
                   -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-crash-${name}-
                   ${PEMU_FUZZ_CORPUS}/${name} ${PEMU_FUZZ_SEEDS}/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_seeds)
endfunction()

# pemu_fuzz_regression_test(<name> <dir>): the GoogleTest program of <dir>,
# linked with every fuzz target and given their list (FuzzTargetList.inc).
function(pemu_fuzz_regression_test name dir)
  get_property(targets GLOBAL PROPERTY PEMU_FUZZ_TARGETS)
  set(list "")
  set(libs "")
  foreach(target ${targets})
    string(APPEND list "PEMU_FUZZ_TARGET(${target})\n")
    list(APPEND libs pemu_fuzz_${target})
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_include)
  file(CONFIGURE OUTPUT ${generated}/FuzzTargetList.inc CONTENT "${list}")
  pemu_test(${name} ${dir} LABEL fuzz LIBS ${libs})
  target_include_directories(${name} PRIVATE ${generated})
endfunction()
