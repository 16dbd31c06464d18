# Precompiled headers. Two are compiled once per build tree and reused by every target of
# their kind: lumox_library() targets take the library one, lumox_test() targets the test one.
# They hold third-party and standard headers that many units include. Every unit pays for
# loading a precompiled header, and with GCC that price grows with some headers far beyond
# their size: Boost.DateTime's I/O and local_time, Boost.Asio and nlohmann/json.hpp cost every
# unit more than they save the units that include them, so they stay out (measure with
# scripts/build-cost.sh before adding one). The project's own headers stay out too: they change
# often, and a change would rebuild everything. Sources still include what they use, and the
# tree must build with -DLUMOX_PCH=OFF as well.
# The sanitized fuzz tree (clang) uses the library one too: it halves the compile time of
# its units. Clang refuses, where GCC falls back, a precompiled header whose macros differ
# from the unit's: a definition a library adds must not give one of these headers' macros
# another value.
option(LUMOX_PCH "Precompiled headers for libraries and tests" ON)

set(LUMOX_PCH_LIBRARY_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <thread> <vector>
  <boost/algorithm/string.hpp>
  <boost/any.hpp>
  <boost/date_time/posix_time/posix_time_types.hpp>
  <boost/format.hpp>
  <boost/lexical_cast.hpp>
  <boost/make_shared.hpp>
  <boost/property_tree/ptree.hpp>
  <boost/shared_ptr.hpp>
  <boost/signals2/signal.hpp>
  <log4cxx/logger.h>)
set(LUMOX_PCH_TEST_HEADERS ${LUMOX_PCH_LIBRARY_HEADERS}
  <gtest/gtest.h>)

# GCC takes a precompiled header only where every macro it tested is defined alike. The
# Boost targets add their *_DYN_LINK and BOOST_ALL_NO_LIB macros to whoever links them, so
# every user of a precompiled header gets those of all Boost targets found (with
# auto-linking off they select nothing on this platform). GTest's are alike for every test.
set(LUMOX_PCH_DEFINITIONS)
get_property(imported DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY IMPORTED_TARGETS)
foreach(target ${imported})
  if(target MATCHES "^Boost::")
    list(APPEND LUMOX_PCH_DEFINITIONS $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
  endif()
endforeach()

if(LUMOX_PCH)
  set(pch_source ${CMAKE_BINARY_DIR}/lumox_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// Carrier of the shared precompiled headers.\n")

  # Libraries are position-independent objects.
  add_library(lumox_pch_library OBJECT ${pch_source})
  target_compile_definitions(lumox_pch_library PRIVATE ${LUMOX_PCH_DEFINITIONS})
  target_link_libraries(lumox_pch_library PRIVATE Boost::headers log4cxx)
  target_precompile_headers(lumox_pch_library PRIVATE ${LUMOX_PCH_LIBRARY_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it clang records the headers' times in the precompiled header, and one that
    # ccache brings back from another checkout is refused.
    target_compile_options(lumox_pch_library PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()

  # Tests are position-independent executables, compiled like them.
  if(LUMOX_BUILD_TESTS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lumox_pch_main.cpp
      CONTENT "// Carrier of the shared precompiled headers.\nint main() { return 0; }\n")
    add_executable(lumox_pch_test ${CMAKE_BINARY_DIR}/lumox_pch_main.cpp)
    target_compile_definitions(lumox_pch_test PRIVATE ${LUMOX_PCH_DEFINITIONS})
    target_link_libraries(lumox_pch_test PRIVATE Boost::headers log4cxx GTest::gtest)
    target_precompile_headers(lumox_pch_test PRIVATE ${LUMOX_PCH_TEST_HEADERS})
    lumox_test_code_options(lumox_pch_test)
  endif()
endif()

# lumox_use_pch(<target> library|test): <target> reuses the shared precompiled header of its kind.
function(lumox_use_pch target kind)
  target_compile_definitions(${target} PRIVATE ${LUMOX_PCH_DEFINITIONS})
  if(LUMOX_PCH)
    target_precompile_headers(${target} REUSE_FROM lumox_pch_${kind})
    # GCC silently compiles the headers anew where the precompiled one does not fit: say so.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
