# Compiler and linker settings that decide what a build costs (scripts/build-cost.sh measures it).

# ccache, when present (unless a launcher is given). The precompiled headers need the
# sloppiness below, or ccache would not cache the units that use them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LUMOX_ENV_PROGRAM env)
  set(lumox_launcher ${LUMOX_ENV_PROGRAM}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${lumox_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${lumox_launcher})
  unset(lumox_launcher)
endif()

# Debug information. Full -g makes about a third of the compile time and most of the build
# directory; the default build (RelWithDebInfo) keeps line tables only (-g1: backtraces,
# profiles and breakpoints by line still work). Debug and sanitizer builds, or
# -DLUMOX_FULL_DEBUG_INFO=ON, keep full debug information.
option(LUMOX_FULL_DEBUG_INFO "Full debug information in the RelWithDebInfo build" OFF)
if(NOT LUMOX_FULL_DEBUG_INFO AND NOT LUMOX_ASAN AND NOT LUMOX_TSAN)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# A faster linker when the machine has one: mold, then lld; otherwise the default.
option(LUMOX_FAST_LINKER "Link with mold or lld when present" ON)
if(LUMOX_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX "-fuse-ld=${linker}" LUMOX_HAVE_LINKER_${linker})
    if(LUMOX_HAVE_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# Test code is compiled once and run a few times: in the default build it is compiled at -Og
# (optimised for debugging, about half the compile time of -O2), while the libraries and
# programs it tests keep -O2. The warnings are the same.
set(LUMOX_TEST_OPTIMIZATION -Og CACHE STRING "Optimisation of test code in the RelWithDebInfo build")
function(lumox_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${LUMOX_TEST_OPTIMIZATION}>)
endfunction()
