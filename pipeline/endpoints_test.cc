/*
 * Tests the endpoint list at two levels: the two functions called directly, then the built
 * qel-encoder run through a shell. The direct tests cover which values count as several, the order
 * of the result and the message for each fault. The last test holds a listening socket open across
 * all its runs, and checks it once at the end for connections.
 */
#include "pipeline/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/core/format.h"
#include "base/testing/shell.h"

namespace pipeline {
namespace {

using ::testing::HasSubstr;

TEST(EndpointList, OnlyAValueWithASpaceNamesSeveral) {
  EXPECT_FALSE(NamesSeveralBrowsers("ws://127.0.0.1:9222/devtools/browser/x"));
  EXPECT_FALSE(NamesSeveralBrowsers("ws://a/x\tws://b/x"));  // a tab is no separator
  EXPECT_TRUE(NamesSeveralBrowsers("ws://a/x ws://b/x"));
  // A trailing space is enough, so such a value goes to ParseEndpointList and is refused there,
  // not passed on as one URL.
  EXPECT_TRUE(NamesSeveralBrowsers("ws://a/x "));
}

TEST(EndpointList, GivesTheEndpointsInOrder) {
  base::Result<std::vector<std::string>> list = ParseEndpointList(
      "ws://10.0.0.2:9222/devtools/browser/a wss://grid.example/se/cdp "
      "ws://[::1]:9222/devtools/browser/b");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"ws://10.0.0.2:9222/devtools/browser/a",
                                             "wss://grid.example/se/cdp",
                                             "ws://[::1]:9222/devtools/browser/b"}));
  // The same host on another port, or another path, is another browser.
  EXPECT_TRUE(ParseEndpointList("ws://h:1/x ws://h:2/x ws://h:1/y").ok());
}

TEST(EndpointList, RefusesAListWithAFault) {
  // `says` is a part of the expected message, with words counted from 1. In the first case word 1
  // ends at the space at index 8, and word 2 starts at index 9, which is a space too, so word 2 is
  // empty. A tab stays inside its word and is quoted as \t.
  const struct {
    const char* value;
    const char* says;
  } kCases[] = {
      {"ws://a/x  ws://b/x", "endpoint 2 is empty"},
      {" ws://a/x ws://b/x", "endpoint 1 is empty"},
      {"ws://a/x ws://b/x ", "endpoint 3 is empty"},
      {" ", "endpoint 1 is empty"},
      {"ws://a/x http://b/x", "endpoint 2 \"http://b/x\": malformed"},
      {"ws://a/x 127.0.0.1:9222", "endpoint 2 \"127.0.0.1:9222\": malformed"},
      {"ws://a/x ws://user@b/x", "endpoint 2 \"ws://user@b/x\": malformed"},
      {"ws://a/x\tws://b/x ws://c/x", "endpoint 1 \"ws://a/x\\tws://b/x\": malformed"},
      {"ws://a:9222/x ws://b/x ws://a:9222/x", "endpoint 3 \"ws://a:9222/x\" is given twice"},
      // The same endpoint however written: the default port, the host's case.
      {"ws://A/x ws://a:80/x", "endpoint 2 \"ws://a:80/x\" is given twice"},
      {"wss://a/x WSS://a:443/x", "is given twice"},
  };
  for (const auto& c : kCases) {
    base::Result<std::vector<std::string>> list = ParseEndpointList(c.value);
    // Stops at a list that was accepted, since the checks below read its error.
    ASSERT_FALSE(list.ok()) << c.value;
    EXPECT_THAT(list.error().message(), HasSubstr(c.says)) << c.value;
    EXPECT_THAT(list.error().message(), HasSubstr("QEL_BROWSER_WS_URL: ")) << c.value;
  }
}

// The program refuses a list with a fault before it reaches any browser:
// status 2, one line, and the listed endpoint that does listen is never
// dialled.
TEST(EndpointList, TheProgramRefusesABadListWithStatus2AndReachesNoBrowser) {
  // Non-blocking, so that the accept at the end returns at once when no connection is queued.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the system picks a free one; getsockname then reads it back for
  // the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string live =
      base::Format("ws://127.0.0.1:%d/devtools/browser/x", ntohs(addr.sin_port));

  // The live endpoint comes first in each value, so a program that dialled endpoints before
  // checking the whole list would reach the listener.
  const struct {
    std::string value;
    std::string flags;
    std::string says;
  } kCases[] = {
      {live + "  ws://127.0.0.1:1/y", "--frame-rate=30", "endpoint 2 is empty"},
      {live + " ", "--frame-rate=30 --jobs=3", "endpoint 2 is empty"},
      {live + " ws//127.0.0.1:1/y", "--frame-rate=30", "endpoint 2 \"ws//127.0.0.1:1/y\""},
      {live + " " + live, "--frame-rate=30", "endpoint 2 \"" + live + "\" is given twice"},
      // Several browsers make a parallel recording even with --jobs=1.
      {live + " ws://127.0.0.1:1/y", "", "need --frame-rate"},
  };
  for (const auto& c : kCases) {
    // The single quotes keep the spaces in the value. Standard error is redirected to the captured
    // output before standard output is discarded, so only the error text and the echoed status are
    // read.
    const std::string out = base::testing::Capture(
        "QEL_BROWSER_WS_URL='" + c.value + "' " + base::testing::BuildDir() + "/qel-encoder " +
        c.flags + " </dev/null 2>&1 >/dev/null; echo \"status $?\"");
    // The pattern must match the whole output, so a second line of error text or another status
    // fails.
    EXPECT_THAT(out, ::testing::MatchesRegex("qel-encoder: [^\n]*\nstatus 2\n")) << c.value;
    EXPECT_THAT(out, HasSubstr(c.says)) << c.value;
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody dialled it
  ::close(listener);
}

}  // namespace
}  // namespace pipeline
