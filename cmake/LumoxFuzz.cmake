# Fuzz targets: one libFuzzer program per decoder of outside input, in fuzz/.
#
#   lumox_fuzz(<name> SOURCES <file>... LIBS <library>...)
#
# In the sanitized build (-DLUMOX_FUZZ=ON, clang) it makes the program fuzz_<name> from the
# sources (each defines LLVMFuzzerTestOneInput) and the libraries. In the ordinary build it
# registers the CTest test fuzz_<name>, which runs that program once over every file of
# fuzz/corpus/<name>/ and fuzz/regressions/<name>/ under AddressSanitizer and
# UndefinedBehaviorSanitizer. The ordinary build makes the sanitized one in
# <build>/fuzz-sanitized, building only what the fuzz programs link, when clang++ is there,
# after everything else, so the two never compile at the same time. That tree only replays
# (-DLUMOX_FUZZ_REPLAY=ON), and one pass over the inputs needs no speed, so it is built for the
# least compile time: without optimisation (half the time of -O1), without libFuzzer's coverage
# instrumentation and without line tables (together a third of the time of each unit; a report
# names the functions of its stack, UBSan's the file and line too), and each library, program
# and fuzz program as one unit (-DLUMOX_UNITY_BATCH_SIZE=0: the code its sources share is
# compiled once; a fifth less than units of eight). ASan and UBSan check all of it as before.
# scripts/fuzz.sh fuzzes from an optimised tree of its own, with coverage and line tables; a
# program built there (<build>/fuzz-O1/fuzz/fuzz_<name> <file>) runs a failing input again with
# file and line in every frame.
include_guard(GLOBAL)

set(LUMOX_FUZZ_CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus)
set(LUMOX_FUZZ_REGRESSIONS ${CMAKE_SOURCE_DIR}/fuzz/regressions)
set(LUMOX_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz-sanitized)

if(LUMOX_FUZZ)
  add_custom_target(lumox_fuzzers)
elseif(LUMOX_BUILD_TESTS)
  find_program(LUMOX_CLANGXX clang++)
  find_program(LUMOX_CLANG clang)
  if(LUMOX_CLANGXX AND LUMOX_CLANG)
    include(ExternalProject)
    set(jobs $ENV{LUMOX_JOBS})
    if(NOT jobs)
      cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    # Rebuilt (incrementally) with every build, so the replay always runs the current code.
    ExternalProject_Add(lumox_fuzz_build
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${LUMOX_FUZZ_BINARY_DIR}
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS -DLUMOX_FUZZ=ON -DCMAKE_C_COMPILER=${LUMOX_CLANG} -DCMAKE_CXX_COMPILER=${LUMOX_CLANGXX}
                 -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ=-O0 -DCMAKE_C_FLAGS_FUZZ=-O0
                 -DLUMOX_PCH=${LUMOX_PCH} -DLUMOX_FUZZ_REPLAY=ON -DLUMOX_UNITY_BATCH_SIZE=0
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${LUMOX_FUZZ_BINARY_DIR} --target lumox_fuzzers -j ${jobs}
      INSTALL_COMMAND ""
      BUILD_ALWAYS TRUE
      USES_TERMINAL_BUILD TRUE)
    # It starts once everything else is built, so the build never runs more than its jobs.
    lumox_targets_below(${CMAKE_SOURCE_DIR} everything)
    list(REMOVE_ITEM everything lumox_fuzz_build)
    if(everything)
      add_dependencies(lumox_fuzz_build ${everything})
    endif()
  else()
    # Loud, and one test in the label that says why: the label never holds 0 tests unnoticed.
    message(WARNING "clang or clang++ not found: the fuzz programs are not built and the fuzz corpus replay "
                    "is not part of the tests (the label 'fuzz' holds only fuzz_unavailable, which ctest reports as not run). "
                    "scripts/install-deps.sh installs clang from scripts/deps/fuzz.apt.")
    add_test(NAME fuzz_unavailable
      COMMAND ${CMAKE_COMMAND} -E echo "fuzz programs not built: clang or clang++ missing (scripts/deps/fuzz.apt)")
    set_tests_properties(fuzz_unavailable PROPERTIES LABELS fuzz DISABLED TRUE)
  endif()
endif()

function(lumox_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(LUMOX_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # The libraries' precompiled header, compiled as position-independent code: clang takes it
    # only for a unit compiled alike (-fPIC after the executable's -fPIE; a PIE links it).
    lumox_use_pch(fuzz_${name} library)
    target_compile_options(fuzz_${name} PRIVATE -fPIC)
    lumox_unity(fuzz_${name})
    add_dependencies(lumox_fuzzers fuzz_${name})
  elseif(TARGET lumox_fuzz_build)
    add_test(NAME fuzz_${name}
      COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/replay.sh ${LUMOX_FUZZ_BINARY_DIR}/fuzz/fuzz_${name}
              ${LUMOX_FUZZ_CORPUS}/${name} ${LUMOX_FUZZ_REGRESSIONS}/${name})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
