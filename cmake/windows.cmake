# The Windows build (in progress), included by the top CMakeLists.txt when
# cross-building with cmake/mingw-w64-x86_64.cmake; scripts/build-windows.sh
# drives it. It builds the folders ported so far and the tests of those
# folders; the rest joins as its platform layers are written.

# Sources of the built folders that stay with libcurl and OpenSSL (the HTTP
# client is WinHTTP on Windows: net/http_client_win.cpp).
set(LUMEWAY_NOT_PORTED
  net/ca_store.cpp
  net/curl_easy.cpp
  net/curl_share.cpp)
# Test sources of the built folders that need what is not ported yet.
set(LUMEWAY_TESTS_NOT_PORTED
  cli/run_cli_test.cpp  # the host and /bin/sh stand-ins
  devices/mdns_search_test.cpp  # fake responders on POSIX sockets
  devices/ssdp_search_test.cpp
  proxy/proxy_process_test.cpp  # fork, signals and the host binary
  proxy/proxy_edge_test.cpp  # nginx and the scripted peers run on POSIX sockets
  proxy/upstream_client_test.cpp  # the scripted peers run on POSIX sockets
  proxy/upstream_pool_test.cpp  # the pool of the POSIX client, scripted peers
  proxy/upstream_window_test.cpp
  proxy/proxy_relay_test.cpp
  proxy/proxy_url_test.cpp
  proxy/proxy_test_support.cpp
  renderers/cast_tls_test.cpp  # its own program below, with the servers required
  renderers/cast_connection_test.cpp  # the fake receiver: OpenSSL on POSIX sockets
  renderers/cast_device_test.cpp
  renderers/cast_fake_receiver.cpp
  renderers/cast_pb_check_test.cpp  # python3 and /bin/sh
  renderers/cast_write_stall_test.cpp
  renderers/dlna_fake_renderer.cpp  # a fake renderer on POSIX sockets
  renderers/dlna_renderer_test.cpp
  renderers/dlna_renderer_playback_test.cpp
  resolver/x_resolver_https_test.cpp  # an OpenSSL loopback server
  # The store's fixture: POSIX file size limits, the environment by setenv,
  # host processes, a fake server on POSIX sockets.
  store/data_dir_log_test.cpp
  store/diagnostics_test.cpp
  store/local_http_server.cpp
  store/report_sync_process_test.cpp
  store/report_upload_test.cpp
  store/reports_test.cpp
  store/state_test.cpp
  store/store_host_test.cpp
  store/update_check_test.cpp)

find_package(Threads REQUIRED)

# nlohmann-json is header-only: Debian's copy, with no other header of the
# build machine beside it (those are Linux's, not Windows').
find_path(LUMEWAY_NLOHMANN_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(LUMEWAY_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${LUMEWAY_STAGED_INCLUDE})
file(CREATE_LINK ${LUMEWAY_NLOHMANN_INCLUDE}/nlohmann ${LUMEWAY_STAGED_INCLUDE}/nlohmann SYMBOLIC)
# Boost's header-only parts (the proxy's reason phrases), the same way.
find_path(LUMEWAY_BOOST_INCLUDE boost/beast/http/status.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${LUMEWAY_BOOST_INCLUDE}/boost ${LUMEWAY_STAGED_INCLUDE}/boost SYMBOLIC)

# Expat and RE2, built from Debian's source packages by build-windows.sh.
find_package(expat CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)

add_library(lumeway_headers INTERFACE)
target_include_directories(lumeway_headers INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_include_directories(lumeway_headers SYSTEM INTERFACE ${LUMEWAY_STAGED_INCLUDE})
target_link_libraries(lumeway_headers INTERFACE Threads::Threads expat::expat re2::re2)
# Windows 10 and later.
target_compile_definitions(lumeway_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                           WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

lumeway_subsystem(net)
lumeway_subsystem(util net)
lumeway_subsystem(base util net)
lumeway_subsystem(devices base util net)
lumeway_subsystem(renderers devices base util net)
lumeway_subsystem(resolver base util net)
lumeway_subsystem(store devices resolver base util net)
lumeway_subsystem(cli base util net)
lumeway_subsystem(proxy base util net)
lumeway_subsystem(host store proxy resolver renderers devices base util net)
# The system libraries the layers call (all Windows' own DLLs).
target_link_libraries(lumeway_net PUBLIC winhttp crypt32 ws2_32 iphlpapi)
target_link_libraries(lumeway_util PUBLIC bcrypt ole32 shell32)
# The Cast TLS stream: Schannel through SSPI on Winsock.
target_link_libraries(lumeway_renderers PUBLIC secur32 ws2_32)

add_executable(lumeway-host src/host/main.cpp)
target_link_libraries(lumeway-host PRIVATE lumeway_host)
add_executable(lumeway-cli src/cli/main.cpp)
target_link_libraries(lumeway-cli PRIVATE lumeway_cli)
install(TARGETS lumeway-host lumeway-cli RUNTIME DESTINATION bin)

if(LUMEWAY_TESTS)
  # The lab's discovery probes, run under Wine in network namespaces.
  foreach(tool mdns_probe ssdp_probe)
    add_executable(${tool} tests/tools/${tool}.cpp)
    target_link_libraries(${tool} PRIVATE lumeway_devices)
  endforeach()

  # The stand-in host the client's channel tests start.
  add_executable(stand_in_host tests/tools/stand_in_host.cpp)
  target_link_libraries(stand_in_host PRIVATE lumeway_util)

  enable_testing()
  find_package(GTest REQUIRED)
  # One test program per built folder, run by ctest through
  # CMAKE_CROSSCOMPILING_EMULATOR (Wine): one Wine start per program, not
  # per case, since each start costs about a second.
  foreach(subsystem base net util devices renderers resolver store cli proxy)
    file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${subsystem}/*.cpp)
    list(FILTER TEST_SOURCES EXCLUDE REGEX ".*_posix_test\\.cpp$")
    foreach(file IN LISTS LUMEWAY_TESTS_NOT_PORTED)
      list(REMOVE_ITEM TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/${file})
    endforeach()
    if(TEST_SOURCES)
      add_executable(${subsystem}_tests ${TEST_SOURCES})
      target_include_directories(${subsystem}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      # Fixture files are read through this path: under Wine a path from /
      # is on drive Z:, which is the build machine's root.
      target_compile_definitions(${subsystem}_tests PRIVATE
                                 LUMEWAY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      target_link_libraries(${subsystem}_tests PRIVATE lumeway_${subsystem} GTest::gtest_main)
      lumeway_test_code(${subsystem}_tests)
      add_test(NAME ${subsystem}_tests COMMAND ${subsystem}_tests --gtest_brief=1)
      set_tests_properties(${subsystem}_tests PROPERTIES TIMEOUT 300)
    endif()
  endforeach()

  target_compile_definitions(cli_tests PRIVATE
                             LUMEWAY_STAND_IN_HOST="$<TARGET_FILE:stand_in_host>")
  add_dependencies(cli_tests stand_in_host)

  # The Cast TLS stream against the loopback TLS servers windows-tests.sh
  # starts; a run without them fails.
  add_executable(cast_tls_tests tests/renderers/cast_tls_test.cpp)
  target_link_libraries(cast_tls_tests PRIVATE lumeway_renderers GTest::gtest_main)
  lumeway_test_code(cast_tls_tests)
  add_test(NAME cast_tls_tests COMMAND cast_tls_tests --gtest_brief=1)
  set_tests_properties(cast_tls_tests PROPERTIES TIMEOUT 300)
endif()
