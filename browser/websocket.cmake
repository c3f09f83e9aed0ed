# The WebSocket transport: included from browser/CMakeLists.txt.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url json)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# The fast compressor for outgoing messages (Debian: libdeflate-dev).
find_library(LIBDEFLATE_LIBRARY deflate REQUIRED)
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)

add_library(browser_websocket ${CMAKE_CURRENT_LIST_DIR}/websocket.cc)
target_link_libraries(browser_websocket
  PUBLIC base_core
  PRIVATE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ${LIBDEFLATE_LIBRARY} Threads::Threads)
target_include_directories(browser_websocket PRIVATE ${LIBDEFLATE_INCLUDE_DIR})

qel_test(browser_websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cc
  LIBS browser_websocket browser_testing Boost::json OpenSSL::SSL OpenSSL::Crypto)
