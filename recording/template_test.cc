/*
 * Checks the template parser and its execution through the public calls alone: plain substitution,
 * the exact error messages, parts put in place, and includes that must be refused. The messages
 * are compared whole, so a change to their wording, their line counting or the order of the
 * parser's checks shows up here.
 */
#include "recording/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace recording {
namespace {

TEST(TemplateTest, FillsPlaceholdersAsPlainText) {
  auto t = Template::Parse("t", "a={{.A}}; b='{{ .B }}'; again {{.A}}");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The value of B holds characters that HTML escaping would change, and they must come out
  // untouched.
  auto out = t->Execute({{"A", "1"}, {"B", "<&\"'>"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "a=1; b='<&\"'>'; again 1");
}

TEST(TemplateTest, Errors) {
  auto unclosed = Template::Parse("t", "x\n{{.A");
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error().message(), "template: t:2: unclosed action");
  // A name without its dot and a field with a pipe are both refused: only a plain identifier may
  // follow the dot.
  EXPECT_FALSE(Template::Parse("t", "{{A}}").ok());
  EXPECT_FALSE(Template::Parse("t", "{{.A | html}}").ok());

  // Parsing knows nothing of the fields, so it succeeds here and the missing one is found by
  // Execute.
  auto t = Template::Parse("t", "{{.Missing}}");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute({{"A", "1"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "template: t: no field Missing");
}

TEST(TemplateTest, IncludesPartsInPlaceWithTheSameFields) {
  const TemplateParts parts = {
      {"greet", "hello {{.Who}}{{template \"mark\"}}"},
      {"mark", "!"},
  };
  auto t = Template::Parse("t", "<{{template \"greet\"}}> {{ template \"mark\" }} {{.Who}}", parts);
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto out = t->Execute({{"Who", "you"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "<hello you!> ! you");
  // A part may be used more than once, and a part not used is no error.
  EXPECT_TRUE(Template::Parse("t", "{{template \"mark\"}}{{template \"mark\"}}", parts).ok());

  // The part's own fields are the template's: a missing one fails its
  // execution as any other.
  auto missing = t->Execute({});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "template: t: no field Who");
}

TEST(TemplateTest, HostileIncludes) {
  // A chain of parts p1 -> p2 -> ... -> p<n>, each including the next.
  std::vector<std::string> names, texts;
  // The parts are views of `names` and `texts`, so they are made only after both vectors have
  // stopped growing, and the next call to `chain` invalidates them. The parsed template keeps
  // copies and is not affected.
  auto chain = [&](int n) {
    names.clear();
    texts.clear();
    for (int i = 1; i <= n; i++) {
      names.push_back("p" + std::to_string(i));
      texts.push_back(i < n ? "{{template \"p" + std::to_string(i + 1) + "\"}}" : "end");
    }
    TemplateParts parts;
    for (int i = 0; i < n; i++) parts.emplace_back(names[i], texts[i]);
    return parts;
  };
  // Exactly at the limit: p8 is the deepest part and includes nothing, so the depth check never
  // meets a ninth.
  auto deep = Template::Parse("t", "{{template \"p1\"}}", chain(kMaxTemplateDepth));
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(*deep->Execute({}), "end");

  // Each message names the template or part that holds the offending action, not the outermost
  // one. In the cycle, t includes a and a includes b, so the error is b's. The case of the
  // template itself lists "t" among its parts because the lookup comes before the cycle check, and
  // without it the error would be "no template".
  const struct {
    const char* name;
    std::string text;
    TemplateParts parts;
    const char* want;
  } cases[] = {
      {"an unknown part", "x\n{{template \"nope\"}}", {}, "template: t:2: no template \"nope\""},
      {"a self include",
       "{{template \"a\"}}",
       {{"a", "a\n{{template \"a\"}}"}},
       "template: a:2: template \"a\" includes itself"},
      {"the template itself",
       "{{template \"t\"}}",
       {{"t", "x"}},
       "template: t:1: template \"t\" includes itself"},
      {"a cycle",
       "{{template \"a\"}}",
       {{"a", "{{template \"b\"}}"}, {"b", "{{template \"a\"}}"}},
       "template: b:1: template \"a\" includes itself"},
      {"too deep", "{{template \"p1\"}}", chain(kMaxTemplateDepth + 1),
       "template: p8:1: templates nested deeper than 8"},
      {"no quotes",
       "{{template a}}",
       {{"a", "x"}},
       "template: t:1: unsupported action \"template a\""},
      {"no name",
       "{{template \"\"}}",
       {{"", "x"}},
       "template: t:1: unsupported action \"template \\\"\\\"\""},
      {"a bad part", "{{template \"a\"}}", {{"a", "\n\n{{.A"}}, "template: a:3: unclosed action"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, c.parts);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace recording
