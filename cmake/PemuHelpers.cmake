# Small helpers that keep the per-folder CMakeLists short. Sources are found by
# glob so that adding a header/source pair needs no edit here.
include(GoogleTest)

# pemu_sources(<var> <dir>): every .cpp/.c below <dir>.
function(pemu_sources var dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# pemu_shared_library(<name> <dir> [LIBS ...]): a shared library from <dir>,
# created only once the folder holds code.
function(pemu_shared_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  pemu_sources(srcs ${dir})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# pemu_unity_build(<target>): with PEMU_UNITY_BUILD, the target's sources are
# compiled a batch to a translation unit. Every test source parses GoogleTest
# and often cpp-httplib and nlohmann-json; a batch parses them once. Names at
# file scope (anonymous namespaces included) must then differ between the
# sources of one program.
function(pemu_unity_build target)
  if(PEMU_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${PEMU_UNITY_BATCH_SIZE})
    # An included source counts as a header to GCC, whose fixtures in
    # anonymous namespaces would then each warn.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# pemu_select_test_sources(<var>): with PEMU_TEST_SUITES (a regular
# expression), only the sources that define a test of a matching suite, and
# the sources that define no test (helpers), of the list in <var>. A build
# tree that runs only those suites then compiles only their sources; a
# program without such a source keeps all of them.
function(pemu_select_test_sources var)
  if(NOT PEMU_TEST_SUITES)
    return()
  endif()
  set(kept "")
  set(matched FALSE)
  foreach(src ${${var}})
    file(STRINGS ${src} tests REGEX "(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]+,")
    file(STRINGS ${src} wanted REGEX "(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]*(${PEMU_TEST_SUITES})[A-Za-z0-9_]*,")
    if(wanted)
      set(matched TRUE)
    endif()
    if(wanted OR NOT tests)
      list(APPEND kept ${src})
    endif()
  endforeach()
  if(matched)
    set(${var} ${kept} PARENT_SCOPE)
  endif()
endfunction()

# pemu_test(<name> <dir> LABEL <label> [LIBS ...]): one GoogleTest program from
# the sources of <dir> and its sub-folders; every test case becomes a CTest
# test with <label>. Like every target, it includes by path from the top of
# the tree ("tests/support/ScratchFolder.h").
function(pemu_test name dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  pemu_sources(srcs ${dir})
  if(NOT srcs)
    return()
  endif()
  pemu_select_test_sources(srcs)
  add_executable(${name} ${srcs})
  pemu_unity_build(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    PEMU_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEMU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(${name} PRIVATE ${PEMU_TEST_COMPILE_OPTIONS})
  # OpenBLAS (the engine's matrix products) would otherwise start, and spin,
  # a pool of threads in every test process; the engine uses one thread.
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABEL}"
                       ENVIRONMENT "OPENBLAS_NUM_THREADS=1" DISCOVERY_TIMEOUT 60)
endfunction()

# pemu_bench(<name> <dir> [LIBS ...]): one Google Benchmark program.
function(pemu_bench name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  pemu_sources(srcs ${dir})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PEMU_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEMU_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# pemu_static_library(<name> <dir> [LIBS ...]): a static library from <dir>;
# while the folder holds no code yet, an interface library with the same name,
# include root and links, so that programs can link it already.
function(pemu_static_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  pemu_sources(srcs ${dir})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()
