# The test doubles compiled once: lumox_bufferdouble (support/BufferDouble.h: an event buffer
# and a latest-values store), lumox_protocoldoubles (protocol/ProtocolDoubles.h: the gateway
# core, a channel, a recording protocol, filters and the object factories) and lumox_coredoubles
# (support/PlainChannel.h: a recording channel the gateway core's tests give it). Their headers keep
# Boost.Asio, Boost.DateTime's time zones and nlohmann/json.hpp out of the units that include
# them. Included by tests/support (the ordinary build) and by fuzz/ (the sanitized tree, which
# builds no tests).
include_guard(DIRECTORY)
set(lumox_tests_dir ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(lumox_bufferdouble STATIC ${lumox_tests_dir}/support/BufferDouble.cpp)
target_include_directories(lumox_bufferdouble PUBLIC ${lumox_tests_dir})
target_link_libraries(lumox_bufferdouble PUBLIC lumox_database PRIVATE nlohmann_json::nlohmann_json)

add_library(lumox_protocoldoubles STATIC ${lumox_tests_dir}/protocol/ProtocolDoubles.cpp)
target_link_libraries(lumox_protocoldoubles PUBLIC lumox_bufferdouble lumox_protocol lumox_filter
  PRIVATE Boost::headers nlohmann_json::nlohmann_json)

add_library(lumox_coredoubles STATIC ${lumox_tests_dir}/support/PlainChannel.cpp)
target_include_directories(lumox_coredoubles PUBLIC ${lumox_tests_dir})
target_link_libraries(lumox_coredoubles PUBLIC lumox_core PRIVATE Boost::headers nlohmann_json::nlohmann_json)

foreach(target lumox_bufferdouble lumox_protocoldoubles lumox_coredoubles)
  lumox_use_pch(${target} library)
  lumox_test_code_options(${target})
endforeach()
unset(lumox_tests_dir)
