/*
 * Checks the JSON reader against tables of expected results and against RapidJSON itself.
 * Documents go through json::readDocument into a handler that turns each event into text, so one
 * string comparison covers the order, content and byte positions of the events. Refused documents
 * are also given to rapidJsonError, and both readers must agree on code and offset; separate tests
 * hold documents that only RapidJSON refuses. The last tests take raw string contents and numbers
 * as written, the form in which events carry them, and check how they become bytes and integers.
 */
#include "internal/json/json_reader.h"

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/json_values.h"
#include "tests/support/rapidjson_input.h"

namespace {

using namespace std::string_view_literals;

// Every event as text, with the place the reader gives it.
class EventText {
 public:
  // Grows by one entry per event in the order of the calls. Nothing clears it, so each document
  // needs a fresh object.
  std::string text;

  void Null(json::Span s) { add("null", s); }
  void Bool(bool b, json::Span s) { add(b ? "true" : "false", s); }
  // The number comes as its source text, not as a value, so even 1e400, which no double holds, can
  // be reported.
  void Number(std::string_view n, json::Span s) { add("number " + std::string(n), s); }
  // The raw content leaves out the quotes and keeps escapes undecoded, while the span includes the
  // quotes: an empty text at the start of a document is reported at 0-2.
  void String(const json::RawString& r, json::Span s) {
    add("string " + std::string(r.raw) + (r.escaped ? " (escaped)" : ""), s);
  }
  // A key is reported without a place, so its entry has no offsets to compare.
  void Key(const json::RawString& r) { text += "key " + std::string(r.raw) + (r.escaped ? " (escaped)" : "") + "; "; }
  void StartObject(std::size_t begin) { text += "{@" + std::to_string(begin) + "; "; }
  // The end is the offset just past the closing brace: an empty object that starts at 55 ends at
  // 57.
  void EndObject(std::size_t end) { text += "}@" + std::to_string(end) + "; "; }
  void StartArray(std::size_t begin) { text += "[@" + std::to_string(begin) + "; "; }
  void EndArray(std::size_t end) { text += "]@" + std::to_string(end) + "; "; }

 private:
  void add(const std::string& what, json::Span s) {
    text += what + " @" + std::to_string(s.begin) + "-" + std::to_string(s.end) + "; ";
  }
};

// RapidJSON's reading of `text`, as the decoders' reader would report it.
std::optional<json::SyntaxError> rapidJsonError(std::string_view text) {
  // The base handler accepts every event, so the parse can stop only on an error in the text.
  rapidjson::BaseReaderHandler<> handler;
  json::InputStream in(text);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<json::kParseFlags>(in, handler);
  if (result.IsError()) return json::SyntaxError{result.Code(), result.Offset()};
  // RapidJSON takes a NUL character as the end of its input, so a parse can succeed with bytes
  // left over. For "[1]" followed by a NUL the stream stands at 3 while the size is 4, which is
  // reported as a second root at offset 3.
  if (in.Tell() != in.size()) return json::SyntaxError{rapidjson::kParseErrorDocumentRootNotSingular, in.Tell()};
  return std::nullopt;
}

TEST(ReadDocument, ReportsEveryValueWithItsPlace) {
  const std::string_view text = R"( {"a" : [null,true , false,-1.5e+3, "s\"t" ] ,"\u0062":{}} )";
  EventText events;
  ASSERT_TRUE(json::readDocument(text, events).has_value());
  EXPECT_EQ(events.text,
            "{@1; key a; [@8; null @9-13; true @14-18; false @21-26; number -1.5e+3 @27-34; "
            "string s\\\"t (escaped) @36-42; ]@44; key \\u0062 (escaped); {@55; }@57; }@58; ");
}

TEST(ReadDocument, ReadsAScalarDocument) {
  // The root may be a bare scalar. The empty text leaves nothing between the two spaces of its
  // entry, and -0 keeps its sign because numbers are passed on as written.
  const struct {
    std::string_view text;
    std::string_view events;
  } cases[] = {
      {" null ", "null @1-5; "},
      {"\"\"", "string  @0-2; "},
      {"-0", "number -0 @0-2; "},
      {"1e400", "number 1e400 @0-5; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EventText events;
    ASSERT_TRUE(json::readDocument(c.text, events).has_value());
    EXPECT_EQ(events.text, c.events);
  }
}

TEST(ReadDocument, RefusesWhatJsonRefusesAsRapidJsonDoes) {
  const struct {
    const char* name;
    // Rows with a NUL need the sv suffix: built from a plain literal, the view would end at the
    // first NUL, and "[\0]" would test only "[".
    std::string_view text;
    std::string_view error;  // as the decoders report it
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space", " \t\r\n", "unexpected end of JSON input"},
      {"closing bracket first", "]", "unexpected end of JSON input"},
      {"comma first", ",1", "unexpected end of JSON input"},
      {"open array", "[", "unexpected end of JSON input"},
      {"open object", "{", "unexpected end of JSON input"},
      {"key without colon", R"({"a")", "unexpected end of JSON input"},
      {"key without value", R"({"a":)", "unexpected end of JSON input"},
      {"member without end", R"({"a":1)", "unexpected end of JSON input"},
      {"text without end", R"("abc)", "unexpected end of JSON input"},
      {"escape at the end", R"("\)", "invalid JSON at offset 1: Invalid escape character in string."},
      {"unicode escape at the end", R"("\u)",
       "invalid JSON at offset 1: Incorrect hex digit after \\u escape in string."},
      {"trailing comma in an array", "[1,]", "invalid JSON at offset 3: Invalid value."},
      {"trailing comma in an object", R"({"a":1,})", "invalid JSON at offset 7: Missing a name for object member."},
      {"array closed by a brace", "[}", "invalid JSON at offset 1: Invalid value."},
      {"object closed by a bracket", "{]", "invalid JSON at offset 1: Missing a name for object member."},
      {"number as a key", "{1:2}", "invalid JSON at offset 1: Missing a name for object member."},
      {"missing colon", R"({"a" 1})", "invalid JSON at offset 5: Missing a colon after a name of object member."},
      {"missing comma in an array", "[1 2]",
       "invalid JSON at offset 3: Missing a comma or ']' after an array element."},
      {"missing comma in an object", R"({"a":1 "b":2})",
       "invalid JSON at offset 7: Missing a comma or '}' after an object member."},
      {"leading zero", "01", "invalid JSON at offset 1: The document root must not be followed by other values."},
      {"minus alone", "[-]", "invalid JSON at offset 2: Invalid value."},
      {"minus before a letter", "-a", "invalid JSON at offset 1: Invalid value."},
      {"fraction without digits", "1.e5", "invalid JSON at offset 2: Miss fraction part in number."},
      {"exponent without digits", "[1e]", "invalid JSON at offset 3: Miss exponent in number."},
      {"exponent sign without digits", "[1E-]", "invalid JSON at offset 4: Miss exponent in number."},
      {"fraction first", ".5", "invalid JSON at offset 0: Invalid value."},
      {"plus sign", "+1", "invalid JSON at offset 0: Invalid value."},
      {"NaN", "NaN", "invalid JSON at offset 0: Invalid value."},
      {"Infinity", "[-Infinity]", "invalid JSON at offset 2: Invalid value."},
      {"true cut short", "[tru]", "invalid JSON at offset 4: Invalid value."},
      {"null misspelt", "nul1", "invalid JSON at offset 3: Invalid value."},
      {"capital True", "True", "invalid JSON at offset 0: Invalid value."},
      {"short unicode escape", R"("\u12")",
       "invalid JSON at offset 1: Incorrect hex digit after \\u escape in string."},
      {"unicode escape with a letter", R"("\uZZZZ")",
       "invalid JSON at offset 1: Incorrect hex digit after \\u escape in string."},
      {"unknown escape", R"("\x")", "invalid JSON at offset 1: Invalid escape character in string."},
      {"escaped single quote", R"("\'")", "invalid JSON at offset 1: Invalid escape character in string."},
      {"tab in a text", "\"a\tb\"", "invalid JSON at offset 2: Invalid escape character in string."},
      {"control character in a text", "\"\x01\"", "invalid JSON at offset 1: Invalid escape character in string."},
      {"broken escape after a high surrogate", R"("\ud800\u12")",
       "invalid JSON at offset 1: Incorrect hex digit after \\u escape in string."},
      {"NUL in a text", "\"a\0b\""sv, "invalid JSON at offset 2: Missing a closing quotation mark in string."},
      {"NUL where a value belongs", "[\0]"sv, "invalid JSON at offset 1: Invalid value."},
      {"NUL after the document", "[1]\0"sv,
       "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid JSON at offset 0: Invalid value."},
      {"second document", "[] []", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"garbage after the document", "{}x",
       "invalid JSON at offset 2: The document root must not be followed by other values."},
      {"comment", "[1]//", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"single quotes", "['a']", "invalid JSON at offset 1: Invalid value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventText events;
    const auto read = json::readDocument(c.text, events);
    // Stops the test here on success, because the lines below take error(), which only a failed
    // read has.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(json::syntaxErrorText(read.error().code, read.error().offset, c.text.size()), c.error);
    const auto reference = rapidJsonError(c.text);
    ASSERT_TRUE(reference.has_value());
    // Many rows share the text "unexpected end of JSON input", which names neither code nor
    // offset. Comparing both with RapidJSON's tells those rows apart.
    EXPECT_EQ(read.error().code, reference->code);
    EXPECT_EQ(read.error().offset, reference->offset);
  }
}

TEST(ReadDocument, AcceptsNumbersOfAnySizeAndLoneSurrogatesThatRapidJsonRefuses) {
  for (const support::AllowedJsonValue& c : support::kAllowedJsonValues) {
    SCOPED_TRACE(c.name);
    // The value stands twice so that reading has to go on correctly after the first one: taking a
    // byte too many or too few would spoil the comma or the second copy.
    const std::string text = "[" + c.value + "," + c.value + "]";
    EventText events;
    const auto read = json::readDocument(text, events);
    // The streamed operands are evaluated only when the check fails, so error() is not asked of a
    // successful read.
    EXPECT_TRUE(read.has_value()) << read.error().code << " at " << read.error().offset;
    const auto reference = rapidJsonError(text);
    ASSERT_TRUE(reference.has_value());
    // Only these two reasons may separate the readers. Any other code would mean that the listed
    // value is malformed and does not belong in the table.
    EXPECT_TRUE(reference->code == rapidjson::kParseErrorNumberTooBig ||
                reference->code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)
        << reference->code;
  }
}

TEST(ReadDocument, StillRefusesWhatFollowsAnAllowedValue) {
  // There is no RapidJSON reference here, since it refuses values of these kinds before it gets to
  // the mistake behind them. The offsets show where the allowed value ended: in [1e400e1] the
  // number takes bytes 1 to 5, so the second e at 6 is read as a missing comma.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"trailing comma after a big number", "[1e400,]", "invalid JSON at offset 7: Invalid value."},
      {"second exponent", "[1e400e1]", "invalid JSON at offset 6: Missing a comma or ']' after an array element."},
      {"big number without fraction digits", "[1e400.]",
       "invalid JSON at offset 6: Missing a comma or ']' after an array element."},
      {"unknown escape after a high surrogate", R"(["\ud800\x"])",
       "invalid JSON at offset 8: Invalid escape character in string."},
      {"text cut short after a high surrogate", R"(["\ud800)", "unexpected end of JSON input"},
      {"garbage after a lone surrogate", R"("\udbff"x)",
       "invalid JSON at offset 8: The document root must not be followed by other values."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventText events;
    const auto read = json::readDocument(c.text, events);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(json::syntaxErrorText(read.error().code, read.error().offset, c.text.size()), c.error);
  }
}

TEST(ReadDocument, NestingAMillionLevelsDeepDoesNotExhaustTheStack) {
  // A reader that called itself once per level would need a million stack frames here. Only
  // acceptance is checked, not the events.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EventText events;
  EXPECT_TRUE(json::readDocument(deep, events).has_value());
}

TEST(AppendUnescaped, DecodesEveryEscapeAndKeepsOtherBytes) {
  const struct {
    const char* name;
    std::string_view raw;  // between the quotes
    std::string_view bytes;
  } cases[] = {
      {"no escape", "plain \xFF\xC3\xA9", "plain \xFF\xC3\xA9"},
      {"short escapes", R"(\" \\ \/ \b \f \n \r \t)", "\" \\ / \b \f \n \r \t"},
      {"NUL", R"(a\u0000b)", "a\0b"sv},
      {"two-byte code point", R"(\u00e9)", "\xC3\xA9"},
      {"three-byte code point", R"(\u20AC)", "\xE2\x82\xAC"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"surrogate pair in capitals", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"highest pair", R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {"lone high surrogate", R"(a\ud800)", "a\xED\xA0\x80"},
      {"lone low surrogate", R"(\udc00x)", "\xED\xB0\x80x"},
      {"low before high", R"(\udc00\ud800)", "\xED\xB0\x80\xED\xA0\x80"},
      {"high, then a pair", R"(\ud800\ud83d\ude00)", "\xED\xA0\x80\xF0\x9F\x98\x80"},
      {"high, then another escape", R"(\udbff\n\u0041)", "\xED\xAF\xBF\nA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";
    json::appendUnescaped(out, c.raw);
    // What was there stays; the bytes come after it.
    EXPECT_TRUE(out.starts_with('<'));
    EXPECT_EQ(std::string_view(out).substr(1), c.bytes);
  }
}

TEST(IntegerOf, TakesOnlyIntegersThatFit) {
  // An empty optional means that the conversion must be refused. The spelling decides as well as
  // the range: 1.0 and 1e0 are whole numbers but are refused for their fraction or exponent.
  const struct {
    std::string_view number;
    std::optional<std::int32_t> int32;
    std::optional<std::int64_t> int64;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483648", std::nullopt, 2147483648},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e0", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // No row expects 7, so a 7 that is still there shows that a refused conversion left its target
    // alone. For 2147483648 the 32-bit target stays 7 while the 64-bit one takes the value.
    std::int32_t v32 = 7;
    std::int64_t v64 = 7;
    EXPECT_EQ(json::integerOf(c.number, v32), c.int32.has_value());
    EXPECT_EQ(json::integerOf(c.number, v64), c.int64.has_value());
    EXPECT_EQ(v32, c.int32.value_or(7));
    EXPECT_EQ(v64, c.int64.value_or(7));
  }
}

}  // namespace
