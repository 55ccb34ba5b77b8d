// The writer on arbitrary bytes. appendJsonString: the output must be one JSON
// string that reads back as the very same bytes, with none of the bytes that
// the writer promises to escape. appendCompactRaw, on every input that is one
// complete JSON document: the output must be JSON of the same value, with no
// white space outside strings and none of those bytes either. Every reading
// is checked against RapidJSON's (fuzz/json_events.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/json_events.h"
#include "fuzz/must.h"
#include "internal/json/json_writer.h"

namespace {

// Fails on white space outside strings, on '<' '>' '&' anywhere and on the raw
// bytes of U+2028 and U+2029 anywhere.
void checkCompact(std::string_view out) {
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    FUZZ_MUST(c != '<' && c != '>' && c != '&');
    FUZZ_MUST(
        !(c == '\xE2' && i + 2 < out.size() && out[i + 1] == '\x80' && (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')));
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte is never '<' '>' '&' nor a lead byte in valid JSON
      } else if (c == '"') {
        inString = false;
      }
    } else {
      FUZZ_MUST(c != ' ' && c != '\t' && c != '\n' && c != '\r');
      inString = c == '"';
    }
  }
  FUZZ_MUST(!inString);
}

// Fails on the raw bytes of a high surrogate (ED A0..AF 80..BF): the string
// writer escapes every one, and a low one that does not follow it.
void checkNoRawHighSurrogate(std::string_view out) {
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    const auto b1 = static_cast<unsigned char>(out[i + 1]);
    const auto b2 = static_cast<unsigned char>(out[i + 2]);
    FUZZ_MUST(!(out[i] == '\xED' && b1 >= 0xA0 && b1 <= 0xAF && b2 >= 0x80 && b2 <= 0xBF));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string quoted = "prefix";
  json::appendJsonString(quoted, raw);
  FUZZ_MUST(std::string_view(quoted).substr(0, 6) == "prefix");
  const std::string_view string = std::string_view(quoted).substr(6);
  const auto back = fuzz::readJson(string);
  FUZZ_MUST(back.has_value());
  FUZZ_MUST(back->rootKind == 's');
  FUZZ_MUST(back->rootString == raw);
  checkCompact(string);
  checkNoRawHighSurrogate(string);

  const auto original = fuzz::readJson(raw);
  if (!original) return 0;  // the writer promises nothing for invalid JSON

  std::string out = "prefix";  // appending must leave what is there alone
  json::appendCompactRaw(out, raw);
  FUZZ_MUST(std::string_view(out).substr(0, 6) == "prefix");
  const std::string_view compact = std::string_view(out).substr(6);

  const auto copied = fuzz::readJson(compact);
  FUZZ_MUST(copied.has_value());
  FUZZ_MUST(copied->events == original->events);
  checkCompact(compact);
  return 0;
}
