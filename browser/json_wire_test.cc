/*
 * Pins down the JSON wire form from both directions: strings and ready-made JSON going out, and
 * streamed bytes, member lookup and typed decoding coming in. The outgoing tests run tables of
 * input and expected bytes, starting from a non-empty buffer so that both appending and leaving
 * the buffer alone on error can be seen. The incoming tests feed one splitter piece by piece, or
 * decode from parsed objects. A base::Error tests true when it holds a failure, so EXPECT_FALSE on
 * a call means that it succeeded.
 */
#include "browser/json_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace browser {
namespace {

namespace json = boost::json;

TEST(AppendJSONStringTest, EscapesAsTheWireFormWants) {
  struct Case {
    std::string in, want;
    // False for input that is not UTF-8: its bad bytes come out as U+FFFD, so reading the literal
    // back cannot give the input again. Each bad byte gets its own replacement: the cut-off
    // \xe2\x80 gives two, the encoded surrogate \xed\xa0\x80 three.
    bool valid_utf8 = true;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"() => a < b && c > d", R"("() =\u003e a \u003c b \u0026\u0026 c \u003e d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"bad \xff byte \xe2\x80", R"("bad \ufffd byte \ufffd\ufffd")", false},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")", false},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")", false},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
    // Valid text reads back unchanged.
    if (c.valid_utf8) {
      EXPECT_EQ(json::parse(c.want).as_string(), c.in);
    }
  }
}

TEST(AppendRawJSONTest, CompactsAndEscapesReadyMadeJSON) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("data:image/png;base64,iVBORw0KGgo=")", R"("data:image/png;base64,iVBORw0KGgo=")"},
      {" [1, 2,\n\t{\"a\" : \"x y\"}] ", R"([1,2,{"a":"x y"}])"},
      {R"("a<b>c&d")", R"("a\u003cb\u003ec\u0026d")"},
      {R"("kept \" \\ \u003c escapes")", R"("kept \" \\ \u003c escapes")"},
      {"\"\u2028\u2029\u00e2\"", R"("\u2028\u2029)"
                                 "\u00e2\""},
      {"true", "true"},
  };
  for (const Case& c : cases) {
    // The open bracket is not valid JSON by itself, so the call passes only if it checks the
    // appended value and not the whole buffer.
    std::string out = "[";
    ASSERT_FALSE(AppendRawJSON(out, c.in)) << c.in;
    EXPECT_EQ(out, "[" + c.want) << c.in;
    // The writer form gives the same bytes.
    std::string out2 = "[";
    ASSERT_FALSE(AppendRawJSON(out2, [&](std::string& o) { o.append(c.in); }));
    EXPECT_EQ(out2, out);
  }
}

TEST(AppendRawJSONTest, RefusesInvalidJSONAndLeavesTheBufferAlone) {
  // In order: no value, an open string, a missing member value, two values, a trailing comma, and
  // a byte that is not UTF-8. AppendJSONString would replace that last byte; here it is an error.
  for (std::string bad : {"", "\"unterminated", "{\"a\":}", "1 2", "[1,]", "\"\xff\""}) {
    std::string out = "keep";
    EXPECT_TRUE(AppendRawJSON(out, bad)) << bad;
    EXPECT_EQ(out, "keep");
    // The writer has already put the bad text behind "keep" when it is checked, so the error path
    // has to cut the buffer back to its earlier length.
    EXPECT_TRUE(AppendRawJSON(out, [&](std::string& o) { o.append(bad); })) << bad;
    EXPECT_EQ(out, "keep");
  }
}

// A long string literal (a data URL) is checked eight bytes at a time: a
// byte that needs care is found wherever it stands, in a word or the tail.
TEST(AppendRawJSONTest, LongStringLiteralsAreCheckedAtEveryPosition) {
  // 41 is five words of eight and one byte over. Counted from the first body byte, positions 0 and
  // 7 are the ends of the first word, 8 starts the second, 39 ends the fifth and 40 is the tail.
  const std::string body(41, 'A');
  std::string plain = "[";
  ASSERT_FALSE(AppendRawJSON(plain, [&](std::string& o) { o.append("\"" + body + "\""); }));
  EXPECT_EQ(plain, "[\"" + body + "\"");
  for (size_t pos : {0, 7, 8, 21, 39, 40}) {
    std::string with = body;
    with[pos] = '<';
    std::string want = body.substr(0, pos) + "\\u003c" + body.substr(pos + 1);
    std::string out;
    ASSERT_FALSE(AppendRawJSON(out, "\"" + with + "\"")) << pos;
    EXPECT_EQ(out, "\"" + want + "\"") << pos;
    // A quote ends the string early and leaves text behind it. A backslash makes the invalid
    // escape \A, or at position 40 escapes the closing quote, so the string never ends.
    for (char bad : {'\x01', '\xff', '"', '\\'}) {
      with[pos] = bad;
      std::string out = "keep";
      EXPECT_TRUE(AppendRawJSON(out, "\"" + with + "\"")) << pos << " " << int(bad);
      EXPECT_EQ(out, "keep");
    }
  }
}

TEST(JSONStreamSplitterTest, MessageBoundariesCarryNoMeaning) {
  // One value over three feeds, then two values in one feed with and
  // without white space between them, then one split inside a string.
  const std::vector<std::string> feeds = {
      R"({"id":1,"res)", R"(ult":{"a")",
      R"(:[1,2]}})",     R"({"id":2}{"id":3} )",
      "\n{\"id\":4}",    R"({"method":"x","params":{"s":"ab)",
      R"(c"}})",
  };
  // One splitter takes all the feeds, since it holds the unfinished value between calls; a feed
  // that stops inside a value is no error.
  JSONStreamSplitter splitter;
  std::vector<std::string> got;
  for (const std::string& f : feeds) {
    ASSERT_FALSE(splitter.Feed(f, [&](json::value v) { got.push_back(json::serialize(v)); }));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1,"result":{"a":[1,2]}})", R"({"id":2})",
                                           R"({"id":3})", R"({"id":4})",
                                           R"({"method":"x","params":{"s":"abc"}})"}));
}

TEST(JSONStreamSplitterTest, InvalidJSONIsAnError) {
  JSONStreamSplitter splitter;
  int values = 0;
  base::Error err = splitter.Feed("{\"id\":1} {\"id\" 2}", [&](json::value) { values++; });
  EXPECT_TRUE(err);
  // The value completed before the bad text has already reached the sink, so a caller may have
  // acted on it by the time Feed reports the error.
  EXPECT_EQ(values, 1);
}

TEST(FindMemberTest, MatchesWithoutRegardToCaseAndTheLastMatchCounts) {
  json::object obj = json::parse(R"({"TargetId":"a","other":1,"targetID":"b"})").as_object();
  const json::value* v = FindMember(obj, "targetId");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as_string(), "b");
  // A mere prefix of a member's name is no match.
  EXPECT_EQ(FindMember(obj, "target"), nullptr);
}

TEST(DecodeTest, WrongTypesAreErrorsAndNullLeavesTheField) {
  json::object obj =
      json::parse(R"({"s":5,"n":null,"b":"x","i":1.5,"u":-1,"big":18446744073709551615})")
          .as_object();
  std::string s = "keep";
  EXPECT_EQ(DecodeString(obj, "s", &s).message(),
            "cannot decode number into field s of type string");
  EXPECT_FALSE(DecodeString(obj, "n", &s));
  EXPECT_EQ(s, "keep");
  bool b = false;
  EXPECT_TRUE(DecodeBool(obj, "b", &b));
  int64_t i = 0;
  EXPECT_TRUE(DecodeInt64(obj, "i", &i));
  // 18446744073709551615 is 2^64 - 1, above the int64_t maximum: an error, not a wrapped -1. The
  // same member fits uint64_t exactly below.
  EXPECT_TRUE(DecodeInt64(obj, "big", &i));
  uint64_t u = 0;
  EXPECT_TRUE(DecodeUint64(obj, "u", &u));
  EXPECT_FALSE(DecodeUint64(obj, "big", &u));
  EXPECT_EQ(u, UINT64_MAX);

  // A null pointer stands for a missing value, which is an error, unlike a JSON null.
  EXPECT_EQ(DecodeObject(nullptr, "R").error().message(), "unexpected end of JSON input");
  json::value arr = json::parse("[1]");
  EXPECT_EQ(DecodeObject(&arr, "R").error().message(), "cannot decode array into R");
}

}  // namespace
}  // namespace browser
