/*
 * Checks how templates are filled in, and which mistakes are found while parsing and which only on
 * execution.
 */
#include "recording/template.h"

#include <gtest/gtest.h>

namespace recording {
namespace {

TEST(TemplateTest, FillsPlaceholdersAsPlainText) {
  auto t = Template::Parse("t", "a={{.A}}; b='{{ .B }}'; again {{.A}}");
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto out = t->Execute({{"A", "1"}, {"B", "<&\"'>"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "a=1; b='<&\"'>'; again 1");
}

// The newline before the open action shows that the reported line is where the action starts.
TEST(TemplateTest, Errors) {
  auto unclosed = Template::Parse("t", "x\n{{.A");
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error().message(), "template: t:2: unclosed action");
  EXPECT_FALSE(Template::Parse("t", "{{A}}").ok());
  EXPECT_FALSE(Template::Parse("t", "{{.A | html}}").ok());

  // Parsing knows no field names, so a missing value shows up in Execute.
  auto t = Template::Parse("t", "{{.Missing}}");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute({{"A", "1"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "template: t: no field Missing");
}

}  // namespace
}  // namespace recording
