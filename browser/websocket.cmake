# The WebSocket transport: included from browser/CMakeLists.txt.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url json)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(browser_websocket ${CMAKE_CURRENT_LIST_DIR}/websocket.cc)
target_link_libraries(browser_websocket
  PUBLIC base_core
  PRIVATE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

qel_test(browser_websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cc
  LIBS browser_websocket browser_testing Boost::json OpenSSL::SSL OpenSSL::Crypto)
