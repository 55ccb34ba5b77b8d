#include "cmd/agent/stt_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/json_values.h"

namespace {

using agent::TaskState;

// TaskState as a comparable, printable value.
struct Entry {
  std::string id;
  std::int32_t status = 0;
  std::string externalId;
  std::string transcription;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{id=" << e.id << " status=" << e.status << " external_id=" << e.externalId
            << " transcription=" << e.transcription << "}";
}

std::vector<Entry> entriesOf(const std::vector<TaskState>& states) {
  std::vector<Entry> entries;
  for (const TaskState& s : states) {
    entries.push_back({s.Id, s.Status, s.ExternalId, std::string(s.Transcription)});
  }
  return entries;
}

struct DecodeCase {
  const char* name;
  std::string_view body;
  std::vector<Entry> entries;
};

TEST(DecodeTaskStates, DecodesEntries) {
  using namespace std::string_view_literals;
  const DecodeCase cases[] = {
      {"finished entry",
       R"([{"id":"j-1","status":3,"external_id":"42","transcription":{"text":"hello"}}])",
       {{"j-1", 3, "42", R"({"text":"hello"})"}}},
      {"entries in order",
       R"([{"id":"a","status":1},{"id":"b","status":2},{"id":"c","status":4,"external_id":"9"}])",
       {{"a", 1, "", ""}, {"b", 2, "", ""}, {"c", 4, "9", ""}}},
      {"null body", "null", {}},
      {"null body in white space", " \n null \t", {}},
      {"empty list", "[]", {}},
      {"keys in capitals",
       R"([{"ID":"j","STATUS":2,"External_Id":"7","TRANSCRIPTION":"x"}])",
       {{"j", 2, "7", R"("x")"}}},
      {"key written with escapes", R"([{"\u0069d":"j","status":1}])", {{"j", 1, "", ""}}},
      {"unknown keys with deep values ignored",
       R"([{"id":"j","meta":{"a":[1,{"b":[[[{"status":"no"}]]]},"c",2.5e10],"d":null,"e":true},"status":1,"x":"y"}])",
       {{"j", 1, "", ""}}},
      {"missing keys", "[{}]", {{}}},
      {"null values", R"([{"id":null,"status":null,"external_id":null,"transcription":null}])", {{}}},
      {"null element", R"([null,{"id":"j"}])", {{}, {"j", 0, "", ""}}},
      {"last of duplicate keys wins", R"([{"id":"a","id":"b","status":1,"status":3}])", {{"b", 3, "", ""}}},
      {"null after a value leaves the value", R"([{"id":"a","id":null,"status":3,"status":null}])", {{"a", 3, "", ""}}},
      {"null transcription after a value empties it", R"([{"transcription":{"a":1},"transcription":null}])", {{}}},
      {"transcription after a null", R"([{"transcription":null,"transcription":[1]}])", {{"", 0, "", "[1]"}}},
      {"status limits",
       R"([{"status":2147483647},{"status":-2147483648},{"status":-0}])",
       {{"", 2147483647, "", ""}, {"", INT32_MIN, "", ""}, {}}},
      {"escapes in texts decoded", R"([{"id":"j\u002d1","external_id":"\"4\"\\"}])", {{"j-1", 0, R"("4"\)", ""}}},
      {"bytes in texts pass through", "[{\"id\":\"\xFF\xFE\xC3\xA9\"}]", {{"\xFF\xFE\xC3\xA9", 0, "", ""}}},
      {"surrogate pair in a text", R"([{"id":"\ud83d\ude00"}])", {{"\xF0\x9F\x98\x80", 0, "", ""}}},
      {"lone low surrogate in a text", R"([{"id":"\udc00x"}])", {{"\xED\xB0\x80x", 0, "", ""}}},
      {"white space everywhere", " [ { \"id\" : \"j\" , \"status\" : 3 } , null ] ", {{"j", 3, "", ""}, {}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskStates(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(entriesOf(*decoded), c.entries);
  }
}

struct RawCase {
  const char* name;
  std::string_view value;  // written after "transcription": and kept as it is
};

TEST(DecodeTaskStates, KeepsTranscriptionBytesExactlyAsReceived) {
  const RawCase cases[] = {
      {"object with inner white space", R"({ "text" : "a  b" ,	"n" : 1.50 ,
 "list" : [ 1 , [ ] , { } ] })"},
      {"nested objects", R"({"a":{"b":{"c":{"d":[{"e":null}]}}}})"},
      {"big integer", "123456789012345678901234567890"},
      {"fraction as written", "1.50"},
      {"exponent as written", "-2.5E+3"},
      {"string with escapes", R"("caf\u00e9 \"q\" \\ \/ <&>")"},
      {"string with raw bytes", "\"\xFF\xE2\x80\xA8\""},
      {"true", "true"},
      {"false", "false"},
      {"array", R"([ "x" , 2 ])"},
      {"empty object", "{}"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* separator : {":", " :\n\t "}) {
      const std::string body = std::string(R"([{"id":"j","transcription")") + separator + std::string(c.value) +
                               R"( , "status" : 3 }, {"transcription":)" + std::string(c.value) + "}]";
      auto decoded = agent::decodeTaskStates(body);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
      ASSERT_EQ(decoded->size(), 2u);
      EXPECT_EQ(decoded->at(0).Transcription, c.value);
      EXPECT_EQ(decoded->at(0).Status, 3);
      EXPECT_EQ(decoded->at(1).Transcription, c.value);
    }
  }
}

struct FailCase {
  const char* name;
  std::string_view body;
  std::string_view error;
};

TEST(DecodeTaskStates, FailsTheWholeReplyOnAWrongType) {
  const FailCase cases[] = {
      {"top-level object", R"({"id":"j"})", "json: cannot unmarshal object into []TaskState"},
      {"top-level text", R"("x")", "json: cannot unmarshal string into []TaskState"},
      {"top-level number", "3", "json: cannot unmarshal number 3 into []TaskState"},
      {"top-level bool", "true", "json: cannot unmarshal bool into []TaskState"},
      {"element number", R"([{"id":"j"},1])", "json: cannot unmarshal number 1 into TaskState"},
      {"element text", R"(["x"])", "json: cannot unmarshal string into TaskState"},
      {"element array", "[[]]", "json: cannot unmarshal array into TaskState"},
      {"element bool", "[false]", "json: cannot unmarshal bool into TaskState"},
      {"id number", R"([{"id":5}])", "json: cannot unmarshal number 5 into TaskState.id"},
      {"id object", R"([{"id":{"a":1}}])", "json: cannot unmarshal object into TaskState.id"},
      {"id bool", R"([{"ID":true}])", "json: cannot unmarshal bool into TaskState.id"},
      {"external_id number", R"([{"external_id":42}])", "json: cannot unmarshal number 42 into TaskState.external_id"},
      {"external_id array", R"([{"external_id":["42"]}])", "json: cannot unmarshal array into TaskState.external_id"},
      {"status text", R"([{"status":"3"}])", "json: cannot unmarshal string into TaskState.status"},
      {"status fraction 2.0", R"([{"status":2.0}])", "json: cannot unmarshal number 2.0 into TaskState.status"},
      {"status fraction 2.5", R"([{"status": 2.5 }])", "json: cannot unmarshal number 2.5 into TaskState.status"},
      {"status exponent", R"([{"status":2e0}])", "json: cannot unmarshal number 2e0 into TaskState.status"},
      {"status bool", R"([{"status":true}])", "json: cannot unmarshal bool into TaskState.status"},
      {"status object", R"([{"status":{}}])", "json: cannot unmarshal object into TaskState.status"},
      {"status above 32 bits", R"([{"status":2147483648}])",
       "json: cannot unmarshal number 2147483648 into TaskState.status"},
      {"status below 32 bits", R"([{"status":-2147483649}])",
       "json: cannot unmarshal number -2147483649 into TaskState.status"},
      {"status above 64 bits", R"([{"status":18446744073709551616}])",
       "json: cannot unmarshal number 18446744073709551616 into TaskState.status"},
      {"wrong type in a later entry", R"([{"id":"a","status":3},{"id":"b","status":"4"}])",
       "json: cannot unmarshal string into TaskState.status"},
      {"first wrong type reported", R"([{"id":1,"status":"x"}])", "json: cannot unmarshal number 1 into TaskState.id"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskStates(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(DecodeTaskStates, FailsOnASyntaxErrorAnywhere) {
  using namespace std::string_view_literals;
  const FailCase cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"white space only", " \n", "unexpected end of JSON input"},
      {"cut short", R"([{"id":"j")", "unexpected end of JSON input"},
      {"inside an ignored key's value", R"([{"id":"j","meta":{"a":[1,}]}])",
       "invalid JSON at offset 26: Invalid value."},
      {"inside the transcription", R"([{"transcription":{"text":"a" "b"}}])",
       "invalid JSON at offset 30: Missing a comma or '}' after an object member."},
      {"bad escape in an ignored text", R"([{"x":"\q"}])",
       "invalid JSON at offset 7: Invalid escape character in string."},
      {"control character in a text", "[{\"id\":\"a\tb\"}]",
       "invalid JSON at offset 9: Invalid escape character in string."},
      {"trailing garbage", "[] x", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"second value", "[][]", "invalid JSON at offset 2: The document root must not be followed by other values."},
      {"NUL after the value", "[]\0 "sv,
       "invalid JSON at offset 2: The document root must not be followed by other values."},
      {"syntax error wins over an earlier wrong type", R"([{"status":"x"},{)", "unexpected end of JSON input"},
      {"syntax error wins over an earlier wrong type inside", R"([{"status":"x"},{"a":nul}])",
       "invalid JSON at offset 24: Invalid value."},
      {"byte order mark", "\xEF\xBB\xBF[]", "invalid JSON at offset 0: Invalid value."},
      {"short unicode escape", R"([{"id":"\u12"}])",
       "invalid JSON at offset 8: Incorrect hex digit after \\u escape in string."},
      {"unknown escape", R"([{"id":"\x"}])", "invalid JSON at offset 8: Invalid escape character in string."},
      {"broken escape after a high surrogate", R"([{"id":"\ud800\u12"}])",
       "invalid JSON at offset 8: Incorrect hex digit after \\u escape in string."},
      {"unknown escape after a high surrogate", R"([{"id":"\ud800\x"}])",
       "invalid JSON at offset 14: Invalid escape character in string."},
      {"leading zero", R"([{"x":01}])", "invalid JSON at offset 7: Missing a comma or '}' after an object member."},
      {"fraction without digits", R"([{"x":1.}])", "invalid JSON at offset 8: Miss fraction part in number."},
      {"second exponent after a big number", R"([{"x":1e400e}])",
       "invalid JSON at offset 11: Missing a comma or '}' after an object member."},
      {"huge number without exponent digits", R"([{"x":1e+}])", "invalid JSON at offset 9: Miss exponent in number."},
      {"plus sign", R"([{"x":+1}])", "invalid JSON at offset 6: Invalid value."},
      {"NaN", R"([{"x":NaN}])", "invalid JSON at offset 6: Invalid value."},
      {"NUL inside a text", "[{\"id\":\"a\0b\"}]"sv,
       "invalid JSON at offset 9: Missing a closing quotation mark in string."},
      {"text cut short after a high surrogate", R"([{"id":"\ud800)", "unexpected end of JSON input"},
      {"trailing comma", R"([{"id":"j"},])", "invalid JSON at offset 12: Invalid value."},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskStates(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(DecodeTaskStates, AcceptsNumbersOfAnySizeAndLoneSurrogatesAnywhere) {
  for (const support::AllowedJsonValue& c : support::kAllowedJsonValues) {
    SCOPED_TRACE(c.name);
    // In an ignored key, as the transcription (kept as written), as a whole
    // entry's ignored member among ids, and after the entry.
    const std::string body = R"([{"id":"j","score":)" + c.value + R"(,"status":3,"external_id":"7","transcription":)" +
                             c.value + R"(},{"x":[)" + c.value + R"(]}])";
    auto decoded = agent::decodeTaskStates(body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(entriesOf(*decoded), (std::vector<Entry>{{"j", 3, "7", c.value}, {}}));
  }
}

TEST(DecodeTaskStates, DecodesTheFieldsOfRepliesHoldingSuchValues) {
  const DecodeCase cases[] = {
      {"number beyond a double in the transcription",
       R"([{"id":"j1","status":3,"external_id":"1","transcription":{"conf":1e400}}])",
       {{"j1", 3, "1", R"({"conf":1e400})"}}},
      {"number beyond a double in an ignored key", R"([{"id":"j","score":-1e999,"status":2}])", {{"j", 2, "", ""}}},
      {"lone high surrogate in the transcription's text",
       R"([{"id":"j","transcription":{"text":"a\ud83d"}}])",
       {{"j", 0, "", R"({"text":"a\ud83d"})"}}},
      // A surrogate escape without its partner is read as the three bytes
      // UTF-8's pattern gives its value, as a lone low one always was.
      {"lone high surrogate in the id", R"([{"id":"j\ud800"}])", {{"j\xED\xA0\x80", 0, "", ""}}},
      {"lone surrogates in the external id",
       R"([{"external_id":"\udbff7\udfff"}])",
       {{"", 0,
         "\xED\xAF\xBF"
         "7\xED\xBF\xBF",
         ""}}},
      {"high surrogate before an escape that is no low one",
       R"([{"id":"\ud800\u0041\ud800\n"}])",
       {{"\xED\xA0\x80"
         "A\xED\xA0\x80\n",
         0, "", ""}}},
      {"high surrogate before a pair",
       R"([{"id":"\ud800\ud83d\ude00"}])",
       {{"\xED\xA0\x80\xF0\x9F\x98\x80", 0, "", ""}}},
      {"lone surrogate in an unknown key", R"([{"id\ud800":"x","ID":"j"}])", {{"j", 0, "", ""}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskStates(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(entriesOf(*decoded), c.entries);
  }
}

TEST(DecodeTaskStates, JudgesANumberBeyondADoubleOnlyWhereAFieldReadsIt) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"status", R"([{"status":1e400}])", "json: cannot unmarshal number 1e400 into TaskState.status"},
      {"status as a long integer", R"([{"status":1)" + std::string(400, '0') + "}]",
       "json: cannot unmarshal number 1" + std::string(400, '0') + " into TaskState.status"},
      {"id", R"([{"id":-1e999}])", "json: cannot unmarshal number -1e999 into TaskState.id"},
      {"entry", R"([1e400])", "json: cannot unmarshal number 1e400 into TaskState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskStates(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(EncodeRemoveRequest, NamesAJobByTheIdAsTheServiceWroteIt) {
  auto decoded =
      agent::decodeTaskStates(R"([{"id":"j\ud800"},{"id":"\udc00x"},{"id":"\ud83d\ude00"},{"id":"\udbff\\"}])");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  agent::RemoveRequest request;
  for (const TaskState& entry : *decoded) request.Ids.push_back(entry.Id);
  EXPECT_EQ(agent::encodeRemoveRequest(request), R"({"ids":["j\ud800","\udc00x",")"
                                                 "\xF0\x9F\x98\x80"
                                                 R"(","\udbff\\"]})");
}

TEST(EncodeRemoveRequest, WritesIdsInOrderCompactly) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::string_view expected;
  } cases[] = {
      {"two ids", {"j-17", "j-18"}, R"({"ids":["j-17","j-18"]})"},
      {"one id", {"j-1"}, R"({"ids":["j-1"]})"},
      {"no ids", {}, R"({"ids":[]})"},
      {"escaped characters", {"a\"b", "<&>"}, R"({"ids":["a\"b","\u003c\u0026\u003e"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::encodeRemoveRequest(agent::RemoveRequest{c.ids}), c.expected);
  }
}

}  // namespace

TEST(DecodeTaskStates, DeepNestingFailsWithoutExhaustingTheStack) {
  // Far deeper than the stack would take one frame per level.
  const std::string open(2'000'000, '[');
  EXPECT_FALSE(agent::decodeTaskStates(open).has_value());
  const std::string nested =
      R"([{"id":"j","status":3,"transcription":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
  auto decoded = agent::decodeTaskStates(nested);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(decoded->at(0).Transcription.size(), 200'000u);
}
