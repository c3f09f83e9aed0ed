#include "pipeline/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pipeline {
namespace {

using ::testing::HasSubstr;

TEST(EndpointList, OnlyAValueWithASpaceNamesSeveral) {
  EXPECT_FALSE(NamesSeveralBrowsers("ws://127.0.0.1:9222/devtools/browser/x"));
  EXPECT_FALSE(NamesSeveralBrowsers("ws://a/x\tws://b/x"));  // a tab is no separator
  EXPECT_TRUE(NamesSeveralBrowsers("ws://a/x ws://b/x"));
  EXPECT_TRUE(NamesSeveralBrowsers("ws://a/x "));
}

TEST(EndpointList, GivesTheEndpointsInOrder) {
  base::Result<std::vector<std::string>> list =
      ParseEndpointList("ws://10.0.0.2:9222/devtools/browser/a wss://grid.example/se/cdp "
                        "ws://[::1]:9222/devtools/browser/b");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"ws://10.0.0.2:9222/devtools/browser/a",
                                             "wss://grid.example/se/cdp",
                                             "ws://[::1]:9222/devtools/browser/b"}));
  // The same host on another port, or another path, is another browser.
  EXPECT_TRUE(ParseEndpointList("ws://h:1/x ws://h:2/x ws://h:1/y").ok());
}

TEST(EndpointList, RefusesAListWithAFault) {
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
    ASSERT_FALSE(list.ok()) << c.value;
    EXPECT_THAT(list.error().message(), HasSubstr(c.says)) << c.value;
    EXPECT_THAT(list.error().message(), HasSubstr("QEL_BROWSER_WS_URL: ")) << c.value;
  }
}

}  // namespace
}  // namespace pipeline
