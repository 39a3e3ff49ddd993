# Fuzz targets: one libFuzzer program per reader of bytes that arrive from
# outside. A target is a source file in fuzz/ that defines
# LLVMFuzzerTestOneInput, declared with one line in fuzz/CMakeLists.txt:
#
#   pemu_fuzz_target(<name> SOURCES <file> [<more sources>...] RUNS <n> [LIBS <libs>...])
#
# In the fuzz build (PEMU_FUZZ=ON, clang) it becomes the program
# bin/<name>_fuzzer and the CTest test fuzz.<name>, which runs it on <n>
# inputs from the seeds that fuzz/make-seeds.sh writes. In every other build
# the same sources are compiled into fuzz_regression_tests, which replays the
# reproducer files in tests/fuzz/<name>/ (labels fuzz and the sanitizer
# builds run it).

set(PEMU_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)
set(PEMU_FUZZ_CORPUS ${CMAKE_BINARY_DIR}/fuzz-corpus)

function(pemu_fuzz_target name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(defines PEMU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(PEMU_FUZZ)
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_compile_definitions(${name}_fuzzer PRIVATE ${defines})
    target_include_directories(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name}
             COMMAND ${name}_fuzzer -runs=${ARG_RUNS} -seed=1 -timeout=60 -rss_limit_mb=2048
                     -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-crash-${name}-
                     ${PEMU_FUZZ_CORPUS}/${name} ${PEMU_FUZZ_SEEDS}/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_seeds)
  else()
    # The entry point is renamed so that every target links into one program.
    add_library(pemu_fuzz_${name} OBJECT ${ARG_SOURCES})
    target_compile_definitions(pemu_fuzz_${name} PRIVATE ${defines}
                               LLVMFuzzerTestOneInput=PemuFuzz_${name})
    target_include_directories(pemu_fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(pemu_fuzz_${name} PUBLIC ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PEMU_FUZZ_TARGETS ${name})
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
