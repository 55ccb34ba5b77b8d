/*
 * Runs the decoder of task replies and the two payload encoders on literal JSON and compares
 * fields, error texts and output bytes exactly. The tests that walk a table pass one row at a time
 * through the function under test, and a row either names the error it expects or the fields.
 * Nothing here touches a broker or a file, and no state passes from one test to the next. One test
 * chains two stages: it decodes a polled list of task states and encodes its entry for hand-over,
 * so that the raw transcription is followed from one format into the other.
 */
#include "cmd/agent/core_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/stt_records.h"
#include "tests/support/json_values.h"

namespace {

// One row of the reply table. Rows are filled by position and may stop early, so a row such as
// {"...", "[-8]", -8} expects id 0 and an empty filename. Rows with an error still have to write
// 0, 0, "" to reach the last field, but those three values are not compared.
struct ReplyCase {
  const char* name;
  std::string_view reply;
  std::int64_t status = 0;
  std::int64_t id = 0;
  std::string_view filename;
  std::optional<std::string_view> error;  // set when decoding must fail, with this text
};

// Both ends of the signed 64-bit range must decode exactly. 9223372036854775807 is accepted as an
// id, while 9223372036854775808, one more, is an error and is neither wrapped nor clamped.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Element 0 of the reply is the status, and only status 1 has element 1 read as a task. So
// [2,{"id":"x","filename":7}] decodes to status 2, while a text as id under status 1 fails. Syntax
// is judged before types and over the whole text: "[1.5,x]" reports the x at offset 5, not the
// fractional status.
TEST(DecodeTaskReply, DecodesStatusAndTaskOrFails) {
  using namespace std::string_view_literals;
  const ReplyCase cases[] = {
      // The cases every implementation of the reply must agree on.
      {"successful reply", R"([1,{"id":42,"filename":"/recordings/42.mp3"}])", 1, 42, "/recordings/42.mp3"},
      {"keys in capitals and an extra key", R"([1,{"ID":42,"FILENAME":"/recordings/42.mp3","extra":{"x":[1,{}]}}])", 1,
       42, "/recordings/42.mp3"},
      {"no more recordings, null data", "[-8,null]", -8},
      {"no more recordings, no data", "[-8]", -8},
      {"failure code with a text as data", R"([3,"no task for you"])", 3},
      {"success without data", "[1]", 0, 0, "", "unexpected end of JSON input"},
      {"success with null data", "[1,null]", 1, 0, ""},
      {"reply is an object", R"({"status":1,"data":{"id":42}})", 0, 0, "", "json: cannot unmarshal object into reply"},
      {"fractional status", R"([1.5,{"id":42}])", 0, 0, "", "json: cannot unmarshal number 1.5 into status"},

      // Status.
      {"status as text", R"(["1",{"id":42}])", 0, 0, "", "json: cannot unmarshal string into status"},
      {"status as bool", "[true]", 0, 0, "", "json: cannot unmarshal bool into status"},
      {"status as object", "[{}]", 0, 0, "", "json: cannot unmarshal object into status"},
      {"status with exponent", "[1e0,null]", 0, 0, "", "json: cannot unmarshal number 1e0 into status"},
      {"status 1.0", "[1.0,null]", 0, 0, "", "json: cannot unmarshal number 1.0 into status"},
      {"null status", R"([null,{"id":42}])", 0},
      {"status limits", "[-9223372036854775808]", kMin},
      {"status beyond 64 bits", "[9223372036854775808]", 0, 0, "",
       "json: cannot unmarshal number 9223372036854775808 into status"},
      {"failure code, data of any type not looked at", R"([2,{"id":"x","filename":7}])", 2},

      // Shape of the reply.
      {"empty reply", "", 0, 0, "", "unexpected end of JSON input"},
      {"null reply", "null", 0, 0, "", "unexpected end of JSON input"},
      {"empty array", "[]", 0, 0, "", "unexpected end of JSON input"},
      {"reply is a number", "1", 0, 0, "", "json: cannot unmarshal number 1 into reply"},
      {"reply is a text", R"("1")", 0, 0, "", "json: cannot unmarshal string into reply"},
      {"elements past the second ignored", R"([1,{"id":1,"filename":"a"},"x",{"id":2,"filename":"b"},[3]])", 1, 1, "a"},
      {"white space everywhere", " [ 1 ,\n { \"id\" : 42 , \"filename\" : \"f\" } ] \n", 1, 42, "f"},

      // Task.
      {"task as text", R"([1,"x"])", 0, 0, "", "json: cannot unmarshal string into TranscriptionTask"},
      {"task as array", "[1,[]]", 0, 0, "", "json: cannot unmarshal array into TranscriptionTask"},
      {"task as number", "[1,7]", 0, 0, "", "json: cannot unmarshal number 7 into TranscriptionTask"},
      {"null fields", R"([1,{"id":null,"filename":null}])", 1, 0, ""},
      {"missing fields", "[1,{}]", 1, 0, ""},
      {"id as text", R"([1,{"id":"42"}])", 0, 0, "", "json: cannot unmarshal string into TranscriptionTask.id"},
      {"id as fraction", R"([1,{"id":4.2}])", 0, 0, "", "json: cannot unmarshal number 4.2 into TranscriptionTask.id"},
      {"id limits", R"([1,{"id":9223372036854775807}])", 1, kMax},
      {"negative id limit", R"([1,{"id":-9223372036854775808}])", 1, kMin},
      {"id beyond 64 bits", R"([1,{"id":9223372036854775808}])", 0, 0, "",
       "json: cannot unmarshal number 9223372036854775808 into TranscriptionTask.id"},
      {"filename as number", R"([1,{"filename":5}])", 0, 0, "",
       "json: cannot unmarshal number 5 into TranscriptionTask.filename"},
      {"filename as object", R"([1,{"filename":{}}])", 0, 0, "",
       "json: cannot unmarshal object into TranscriptionTask.filename"},
      {"last of duplicate keys wins", R"([1,{"id":1,"Id":2,"filename":"a","filename":"b"}])", 1, 2, "b"},
      {"key written with escapes", R"([1,{"\u0069d":7,"file\u006eame":"\/x\u00e9"}])", 1, 7, "/x\xC3\xA9"},
      {"nested keys are not the task's", R"([1,{"x":{"id":9,"filename":"n"},"id":1}])", 1, 1, ""},
      {"keys of a later element are not the task's", R"([1,{"id":1},{"id":2,"filename":"z"}])", 1, 1, ""},

      // Syntax, checked everywhere.
      {"cut short", R"([1,{"id":42)", 0, 0, "", "unexpected end of JSON input"},
      {"error in an element past the second", R"([1,{"id":1},{"a":tru}])", 0, 0, "",
       "invalid JSON at offset 20: Invalid value."},
      {"error in data not looked at", R"([-8,{"a":]])", 0, 0, "", "invalid JSON at offset 9: Invalid value."},
      {"syntax error wins over a wrong type", "[1.5,x]", 0, 0, "", "invalid JSON at offset 5: Invalid value."},
      {"trailing garbage", R"([1,{"id":1}] x)", 0, 0, "",
       "invalid JSON at offset 13: The document root must not be followed by other values."},
      {"NUL after the reply", "[-8]\0"sv, 0, 0, "",
       "invalid JSON at offset 4: The document root must not be followed by other values."},
      {"byte order mark", "\xEF\xBB\xBF[-8]", 0, 0, "", "invalid JSON at offset 0: Invalid value."},
      {"short unicode escape", R"([1,{"filename":"\u12"}])", 0, 0, "",
       "invalid JSON at offset 16: Incorrect hex digit after \\u escape in string."},
      {"unknown escape", R"([1,{"filename":"\x"}])", 0, 0, "",
       "invalid JSON at offset 16: Invalid escape character in string."},
      {"broken escape after a high surrogate", R"([-8,"\ud800\u00g0"])", 0, 0, "",
       "invalid JSON at offset 5: Incorrect hex digit after \\u escape in string."},
      {"leading zero in the status", "[01]", 0, 0, "",
       "invalid JSON at offset 2: Missing a comma or ']' after an array element."},
      {"exponent without digits", "[-8,1e]", 0, 0, "", "invalid JSON at offset 6: Miss exponent in number."},
      {"trailing comma", "[-8,]", 0, 0, "", "invalid JSON at offset 4: Invalid value."},
  };
  for (const ReplyCase& c : cases) {
    // Adds the row's name to any failure below, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskReply(c.reply);
    if (c.error) {
      // The streamed status is evaluated only if the assertion fails, which is when a value is
      // there to be read. The same holds the other way round for the error text further down.
      ASSERT_FALSE(decoded.has_value()) << "status " << decoded->Status;
      EXPECT_EQ(decoded.error().text, *c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->Status, c.status);
    // For a refusal or null data this expects the task's zero values, so a decoder that left Data
    // unset would be noticed.
    EXPECT_EQ(decoded->Data.Id, c.id);
    EXPECT_EQ(decoded->Data.Filename, c.filename);
  }
}

// A value the decoder has no use for must not make the reply fail, even if no double can hold it
// or its text is not valid Unicode. The shared list gives the values, and each is tried in every
// place where it goes unread.
TEST(DecodeTaskReply, AcceptsNumbersOfAnySizeAndLoneSurrogatesAnywhere) {
  for (const support::AllowedJsonValue& c : support::kAllowedJsonValues) {
    SCOPED_TRACE(c.name);
    // In the task, after the task, and as the data of a refusal.
    const std::string task =
        R"([1,{"id":42,"dur":)" + c.value + R"(,"filename":"/r/42.mp3","x":[)" + c.value + "]}," + c.value + "]";
    // The value stands in this reply three times: as an unknown key of the task, inside an array
    // there, and as a third element. The filename comes after the first of them, so it also shows
    // that reading goes on correctly past the value.
    auto decoded = agent::decodeTaskReply(task);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->Status, 1);
    EXPECT_EQ(decoded->Data.Id, 42);
    EXPECT_EQ(decoded->Data.Filename, "/r/42.mp3");

    // Under status -8 the value is the data itself, which is checked for syntax but not for type.
    auto refused = agent::decodeTaskReply("[-8," + c.value + "]");
    ASSERT_TRUE(refused.has_value()) << refused.error().text;
    EXPECT_EQ(refused->Status, -8);
  }
}

// Where such a value lands in a field that is read, its type counts again: 1e400 as status is an
// error that quotes the number as written, not as infinity.
TEST(DecodeTaskReply, DecodesTheFieldsOfRepliesHoldingSuchValues) {
  // The texts are std::string here because two of them are joined at run time, and a view of such
  // a temporary would dangle once the table is built. U+D800 is expected as ED A0 80, the plain
  // three-byte pattern. The literal "\xED\xAF\xBF" is kept apart from "A" because a hex escape
  // would otherwise take the A as one more digit.
  const struct {
    const char* name;
    std::string reply;
    std::int64_t status = 0;
    std::int64_t id = 0;
    std::string filename;
    std::optional<std::string> error;
  } cases[] = {
      {"number beyond a double in the task", R"([1,{"id":42,"filename":"/r/42.mp3","dur":1e400}])", 1, 42, "/r/42.mp3"},
      {"number beyond a double after the task", R"([1,{"id":42,"filename":"/r/42.mp3"},1e400])", 1, 42, "/r/42.mp3"},
      {"lone high surrogate as the refusal's data", R"([-8,"\ud800"])", -8},
      // A surrogate escape without its partner is read as the three bytes
      // UTF-8's pattern gives its value, as a lone low one always was.
      {"lone surrogates in the file name", R"([1,{"id":7,"filename":"/r/\ud800-\udfff.mp3"}])", 1, 7,
       "/r/\xED\xA0\x80-\xED\xBF\xBF.mp3"},
      {"high surrogate before an escape that is no low one", R"([1,{"filename":"\udbff\u0041"}])", 1, 0,
       "\xED\xAF\xBF"
       "A"},
      {"lone surrogate in an unknown key", R"([1,{"id\ud800":1,"ID":2}])", 1, 2},
      {"status beyond a double", "[1e400]", 0, 0, "", "json: cannot unmarshal number 1e400 into status"},
      {"status as a long integer", "[-1" + std::string(400, '0') + "]", 0, 0, "",
       "json: cannot unmarshal number -1" + std::string(400, '0') + " into status"},
      {"id beyond a double", R"([1,{"id":-1e999}])", 0, 0, "",
       "json: cannot unmarshal number -1e999 into TranscriptionTask.id"},
      {"task beyond a double", "[1,1e400]", 0, 0, "", "json: cannot unmarshal number 1e400 into TranscriptionTask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeTaskReply(c.reply);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << "status " << decoded->Status;
      EXPECT_EQ(decoded.error().text, *c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->Status, c.status);
    EXPECT_EQ(decoded->Data.Id, c.id);
    EXPECT_EQ(decoded->Data.Filename, c.filename);
  }
}

// A default payload must give an empty array and an empty object, never null for either.
TEST(EncodeNatsPayload, TaskRequestIsEmptyArgsAndKwargs) {
  EXPECT_EQ(agent::encodeNatsPayload(agent::NatsPayload{}), "[[],{}]");
}

// Values are JSON text already and are copied without their outer white space, while keys are
// plain text and get quoted. An empty value becomes null, which keeps the positions of the
// arguments after it.
TEST(EncodeNatsPayload, WritesArgsAndKwargsCompactlyWithEscapes) {
  agent::NatsPayload payload;
  payload.args = {R"("42")", R"( { "text" : "a<b" , "n" : 1.50 } )", ""};
  payload.kwargs = {{"k<", " [ 1 ] "}, {"empty", ""}};
  EXPECT_EQ(agent::encodeNatsPayload(payload),
            R"([["42",{"text":"a\u003cb","n":1.50},null],{"k\u003c":[1],"empty":null}])");
}

TEST(EncodeHandOverPayload, WritesExternalIdAndTranscription) {
  const struct {
    const char* name;
    std::string_view externalId;
    std::string_view transcription;
    std::string_view expected;
  } cases[] = {
      {"object with one text field", "42", R"({"text":"hello"})", R"([["42",{"text":"hello"}],{}])"},
      {"no transcription", "42", "", R"([["42",null],{}])"},
      {"less-than sign in the text", "42", R"({"text":"a < b"})", R"([["42",{"text":"a \u003c b"}],{}])"},
      {"white space and numbers as received", "7", "{ \"text\" : \"a  b\" ,\n \"confidence\" : 0.950 , \"w\" : [ ] }",
       R"([["7",{"text":"a  b","confidence":0.950,"w":[]}],{}])"},
      {"escapes in the id", "4\"2<", "null", R"([["4\"2\u003c",null],{}])"},
      {"line separator in the text", "1", "\"x\xE2\x80\xA8y\"", R"([["1","x\u2028y"],{}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::encodeHandOverPayload(c.externalId, c.transcription), c.expected);
  }
}

// Takes the transcription from a real decoded entry instead of a literal, so a change on the
// decoding side that altered numbers or escapes would show up here. -1E+999 must come out with its
// capital E and plus sign.
TEST(EncodeHandOverPayload, CarriesAPolledTranscriptionUnchangedButCompact) {
  const struct {
    const char* name;
    std::string_view reply;
    std::string_view payload;
  } cases[] = {
      {"white space, escapes and numbers",
       R"([{"id":"j","status":3,"external_id":"42","transcription": { "text" : "<b>  1.50 \"x\" \\" , "n" : 1.50 } }])",
       R"([["42",{"text":"\u003cb\u003e  1.50 \"x\" \\","n":1.50}],{}])"},
      {"numbers beyond a double and lone surrogates",
       R"([{"id":"j","status":3,"external_id":"4\ud8002",)"
       R"("transcription": { "conf" : 1e400, "n" : -1E+999 , "text" : "a\ud83d \udc00" } }])",
       R"([["4\ud8002",{"conf":1e400,"n":-1E+999,"text":"a\ud83d \udc00"}],{}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = agent::decodeTaskStates(c.reply);
    ASSERT_TRUE(entries.has_value()) << entries.error().text;
    // Stops before at(0) is reached on an empty list.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(agent::encodeHandOverPayload(entries->at(0).ExternalId, entries->at(0).Transcription), c.payload);
  }
}

}  // namespace

// A parser that used a stack frame for each open bracket would run out of stack on two million of
// them and end the whole test program. The expected result is an ordinary error.
TEST(DecodeTaskReply, DeepNestingFailsWithoutExhaustingTheStack) {
  EXPECT_FALSE(agent::decodeTaskReply(std::string(2'000'000, '[')).has_value());
  EXPECT_FALSE(agent::decodeTaskReply("[1," + std::string(2'000'000, '{')).has_value());
}
