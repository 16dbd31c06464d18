# Unity builds of libraries, programs, benchmarks and fuzz programs (LUMOX_UNITY): the sources
# of a target with several, also those added later with target_sources(), are compiled
# together, by default all of a target's sources in one unit (LUMOX_UNITY_BATCH_SIZE=0; a number
# n puts up to n in one), so the headers they share are read, and the templates and inline
# functions they share are compiled, once per target instead of once per source. An edit then
# recompiles its whole library: a build tree for day-to-day work may take
# -DLUMOX_UNITY_BATCH_SIZE=8, which costs a cold build of the libraries about a quarter more.
# Names at file scope in a source's anonymous namespace, static ones and macros must differ
# between all the sources of one target; what two share goes in a header.
# A target with one source is compiled as it is (a unit of its own gains nothing).
option(LUMOX_UNITY "Compile the sources of each library, program and benchmark together (unity build)" ON)
set(LUMOX_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per unit of a unity build (0: all of a target in one)")
function(lumox_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(LUMOX_UNITY AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMOX_UNITY_BATCH_SIZE})
  endif()
endfunction()

# lumox_library(<name> SOURCES ... [PUBLIC deps...] [PRIVATE deps...])
#   Static library lumox_<name>; headers are included as "<dir>/<file>.h" from src/.
function(lumox_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(lumox_${name} STATIC ${A_SOURCES})
  target_include_directories(lumox_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(lumox_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  lumox_use_pch(lumox_${name} library)
  lumox_unity(lumox_${name})
endfunction()

# lumox_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [LABELS ...] [SERIAL] [NO_UNITY]
#            [FIXTURES_SETUP fixture])
#   GoogleTest executable test_<name>; each test case is registered with CTest when
#   the tests run (not at build time). SERIAL keeps its cases from running beside others.
#   The sources of a test with several are compiled together, up to eight in one unit
#   (LUMOX_UNITY_TESTS): names in their anonymous namespaces must differ between them.
#   NO_UNITY compiles them one by one.
option(LUMOX_UNITY_TESTS "Compile the sources of each test together (unity build)" ON)
function(lumox_test name)
  cmake_parse_arguments(A "SERIAL;NO_UNITY" "TIMEOUT;FIXTURES_SETUP" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${A_SOURCES})
  list(LENGTH A_SOURCES count)
  if(LUMOX_UNITY_TESTS AND NOT A_NO_UNITY AND count GREATER 1)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC takes a fixture in a source's anonymous namespace for one in a header once the
    # source is included by the unit; compiled alone, the same source draws no warning.
    target_compile_options(test_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} lumox_testsupport GTest::gmock GTest::gtest_main)
  lumox_use_pch(test_${name} test)
  lumox_test_code_options(test_${name})
  # tests/support/CMakeLists.txt: the processes that ended tests left are ended before the run and
  # looked for after it.
  set(props TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" FIXTURES_REQUIRED lumox_processes)
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_FIXTURES_SETUP)
    list(APPEND props FIXTURES_SETUP ${A_FIXTURES_SETUP})
  endif()
  if(LUMOX_TSAN)
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# lumox_bench(<name> SOURCES ... LIBS ...): Google Benchmark executable bench_<name>. With the
# tests, the test bench_<name>.EndsWithStatus0 (label bench) runs each of its benchmarks alone,
# briefly, and fails when one of those runs ends with any status but 0 (bench/ends-cleanly.sh).
function(lumox_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  # The libraries' precompiled header: a benchmark is compiled like them (-O2, and -fPIC, which
  # GCC needs to take it; a PIE links it). The code it measures is library code anyway.
  lumox_use_pch(bench_${name} library)
  target_compile_options(bench_${name} PRIVATE -fPIC)
  lumox_unity(bench_${name})
  if(LUMOX_BUILD_TESTS)
    add_test(NAME bench_${name}.EndsWithStatus0
      COMMAND bash ${CMAKE_SOURCE_DIR}/bench/ends-cleanly.sh $<TARGET_FILE:bench_${name}>)
    set_tests_properties(bench_${name}.EndsWithStatus0 PROPERTIES LABELS bench TIMEOUT 600)
  endif()
endfunction()

# lumox_program(<name> SOURCES ... LIBS ...): an installed program under apps/.
function(lumox_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  lumox_unity(${name})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# Every target that compiles or links something, defined in <dir> or below, into <out>.
function(lumox_targets_below dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "UTILITY" AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    lumox_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
