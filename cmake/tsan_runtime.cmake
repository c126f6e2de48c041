# The race-detection program CI can afford: the runtime's tests (channels,
# watch cell, notify, semaphores, one-shot and their stress cases), the
# gateway's breaker and extra_content cache, the listener's slots (moved by
# the connections' threads without a lock) and the connections' receives
# (a peek may run on another thread than its socket's strand), built against
# only the library files they reach rather than the whole sanitized library.
# The daemon's and the gateway's request tests stay with the full build
# (scripts/test --tsan).
file(GLOB STRELL_TSAN_RUNTIME_CORE CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/core/runtime/*.cpp ${CMAKE_SOURCE_DIR}/core/log/*.cpp)
# The log's text helpers, then the breaker's and the cache's files and what
# they include: the routing records the breaker keys on and the JSON and
# platform pieces under those.
foreach(name base/text base/error settings/facts json/node json/record json/write platform/env_linux
    platform/network_linux platform/socket_owner_linux routing/placement routing/policy routing/providers state/routing_destination
    state/routing_policy state/routing_rule serve/breaker serve/extra_content serve/slots)
  list(APPEND STRELL_TSAN_RUNTIME_CORE ${CMAKE_SOURCE_DIR}/core/${name}.cpp)
endforeach()
add_library(strell_tsan_runtime_core STATIC ${STRELL_TSAN_RUNTIME_CORE})
strell_unity(strell_tsan_runtime_core 6)
target_include_directories(strell_tsan_runtime_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(strell_tsan_runtime_core PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8
  STRELL_VERSION="${PROJECT_VERSION}")
target_link_libraries(strell_tsan_runtime_core PUBLIC
  Boost::json Boost::url Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_precompile_headers(strell_tsan_runtime_core PUBLIC ${STRELL_PCH_HEADERS})

file(GLOB STRELL_TSAN_RUNTIME_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/core/runtime/*_test.cpp)
add_executable(test_tsan_runtime ${STRELL_TSAN_RUNTIME_TESTS}
  ${CMAKE_SOURCE_DIR}/tests/core/serve/breaker_test.cpp ${CMAKE_SOURCE_DIR}/tests/core/serve/extra_content_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/serve/slots_test.cpp ${CMAKE_SOURCE_DIR}/tests/core/http/drained_reads_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/patience.cpp)
strell_unity(test_tsan_runtime 4)
target_link_libraries(test_tsan_runtime PRIVATE strell_tsan_runtime_core GTest::gtest_main)
target_precompile_headers(test_tsan_runtime REUSE_FROM strell_tsan_runtime_core)
# A few shards, as the other programs run, so the stress cases spread over
# the cores.
foreach(i RANGE 3)
  add_test(NAME test_tsan_runtime.${i} COMMAND test_tsan_runtime)
  set_tests_properties(test_tsan_runtime.${i} PROPERTIES TIMEOUT 600 LABELS tsan_runtime
    ENVIRONMENT "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${i};GTEST_BRIEF=1")
endforeach()
