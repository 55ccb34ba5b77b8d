/*
 * Checks how strings and whole documents are written out as JSON, byte for byte. appendJsonString
 * quotes and escapes a decoded text, while appendCompactRaw copies JSON that is already written,
 * dropping white space between tokens and escaping HTML characters and line separators inside
 * strings. Both append, so each is also tried on output that already holds something.
 */
#include "internal/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// A hex escape in a C++ literal takes every hex digit that follows. The literals with line
// separators are therefore split after \xA8, or the letter b would become part of the escape.
TEST(AppendJsonString, EscapesWhatJsonAndHtmlNeedAndKeepsOtherBytes) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"html characters", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"short control escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control characters", "\0\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"other E2 sequences", "\xE2\x82\xAC \xE2\x80\xA7 \xE2\x80", "\"\xE2\x82\xAC \xE2\x80\xA7 \xE2\x80\""},
      {"non-ASCII and invalid UTF-8 kept", "caf\xC3\xA9 \xFF\xFE \x7F", "\"caf\xC3\xA9 \xFF\xFE \x7F\""},
      {"slash kept", "a/b", R"("a/b")"},
      // Lone surrogates read from escapes go back as the escapes they came from.
      {"surrogate bytes as escapes", "\xED\xA0\x80 \xED\xAF\xBF \xED\xB0\x80 \xED\xBF\xBF",
       R"("\ud800 \udbff \udc00 \udfff")"},
      {"low surrogate right after a high one kept", "\xED\xA0\x80\xED\xB0\x80", "\"\\ud800\xED\xB0\x80\""},
      {"low surrogate after a low one escaped", "\xED\xB0\x80\xED\xB0\x80", R"("\udc00\udc00")"},
      {"other ED sequences kept", "\xED\x9F\xBF \xED\xA0 \xED\xA0\x7F \xED",
       "\"\xED\x9F\xBF \xED\xA0 \xED\xA0\x7F \xED\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::appendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "[1,";
  json::appendJsonString(out, "x");
  EXPECT_EQ(out, R"([1,"x")");
}

TEST(AppendCompactRaw, DropsWhiteSpaceOutsideStringsAndKeepsEveryOtherByte) {
  // Dropping white space depends on knowing where a string ends. In "a\\" the second backslash is
  // itself escaped, so the quote closes the string and the space after it goes; in "v\\\"  " the
  // quote is escaped and the two spaces stay. Numbers are copied, not parsed, which keeps the last
  // zero of 1.50.
  const Case cases[] = {
      {"white space between tokens", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\" : null } ", R"({"a":[1,2],"b":null})"},
      {"white space inside strings kept", R"({ "text" : "hello  world\n  " })", R"({"text":"hello  world\n  "})"},
      {"numbers as written", "[ 1.50 , -0 , 1e+2 , 123456789012345678901234567890 , 2E-3 ]",
       "[1.50,-0,1e+2,123456789012345678901234567890,2E-3]"},
      {"nested values", R"({ "a" : { "b" : [ { "c" : [ ] } , { } ] } })", R"({"a":{"b":[{"c":[]},{}]}})"},
      {"existing escapes kept", R"( "caf\u00e9 \"q\" \/ \u003c \\ \n" )", R"("caf\u00e9 \"q\" \/ \u003c \\ \n")"},
      {"escaped backslash before closing quote", R"([ "a\\" , "b" ])", R"(["a\\","b"])"},
      {"escaped quote then escaped backslash", R"({ "k\\" : "v\\\"  " })", R"({"k\\":"v\\\"  "})"},
      {"html characters in strings and keys", R"({ "<k>" : "a<b>&c" })",
       R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c"})"},
      {"line separators in strings",
       "[ \"a\xE2\x80\xA8"
       "b\xE2\x80\xA9\" ]",
       R"(["a\u2028b\u2029"])"},
      {"other bytes in strings kept", "\"caf\xC3\xA9 \xFF \xE2\x82\xAC\"", "\"caf\xC3\xA9 \xFF \xE2\x82\xAC\""},
      {"surrogates as written", "[ \"\xED\xA0\x80\" , \"\\ud800\" , 1e400 ]", "[\"\xED\xA0\x80\",\"\\ud800\",1e400]"},
      {"scalar", " true ", "true"},
      {"string scalar", R"("s")", R"("s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";  // already there: must stay, unescaped
    json::appendCompactRaw(out, c.input);
    // Must stop the test on failure, because substr(1) throws when the output is empty.
    ASSERT_TRUE(out.starts_with('<'));
    EXPECT_EQ(std::string_view(out).substr(1), c.expected);
  }
}

}  // namespace
