#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

#include "internal/sys/error.h"

namespace json {

/// A RapidJSON input stream over bytes that need not end in NUL. Past the end
/// it yields NUL, which the reader takes for the end of input; an embedded NUL
/// looks the same, which is why `parse` checks that every byte was consumed.
///
/// It has no copy optimisation on purpose: the reader then works on this very
/// object, so Tell() inside every event is the offset just past the bytes that
/// produced it, except at a container's end, which the iterative reader
/// reports while its closing bracket is still unread. The decoders rely on
/// that to cut raw values out of the input.
class InputStream {
 public:
  using Ch = char;

  explicit InputStream(std::string_view bytes)
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
  Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  // The write side is only used by in-situ parsing, which the decoders never ask for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

/// Reader flags of every decoder. Numbers are only ever taken as integers
/// (RapidJSON's integer events are exact); a number that arrives as a double
/// is rejected, so its precision never matters. Bytes inside strings are not
/// checked for valid UTF-8, and anything but white space after the value is
/// an error. The iterative parser keeps its state on the heap: a reply nested
/// a million levels deep fails or decodes, it cannot overflow the stack.
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

/// The text of a syntax error: "unexpected end of JSON input" when the input
/// is empty, white space only, or cut short; otherwise "invalid JSON at offset
/// N: " and RapidJSON's description of the error.
std::string syntaxErrorText(rapidjson::ParseErrorCode code, std::size_t offset, std::size_t size);

/// "json: cannot unmarshal <what> into <target>", the text of a value whose
/// JSON type does not fit the field it is decoded into.
std::string typeErrorText(std::string_view what, std::string_view target);

/// Runs RapidJSON's SAX reader over the whole of `in`, feeding `handler`.
/// Every byte is checked, including those of values the handler ignores. Fails
/// with syntaxErrorText; type errors are the handler's own business.
template <class Handler>
sys::Result<void> parse(InputStream& in, Handler& handler) {
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(in, handler);
  if (result.IsError()) {
    return sys::fail(syntaxErrorText(result.Code(), result.Offset(), in.size()));
  }
  if (in.Tell() != in.size()) {  // stopped at an embedded NUL
    return sys::fail(syntaxErrorText(rapidjson::kParseErrorDocumentRootNotSingular, in.Tell(), in.size()));
  }
  return {};
}

/// Whether `key` equals `lowerName` without regard to ASCII letter case.
/// `lowerName` must be in lower case.
inline bool keyEquals(std::string_view key, std::string_view lowerName) {
  if (key.size() != lowerName.size()) {
    return false;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lowerName[i]) {
      return false;
    }
  }
  return true;
}

/// The offset of the first byte of a member's value, given the offset just
/// past its key: skips white space and the colon.
std::size_t valueStartAfterKey(std::string_view bytes, std::size_t keyEnd);

/// The text of the number whose last byte is just before `end`, for error texts.
std::string_view numberEndingAt(std::string_view bytes, std::size_t end);

}  // namespace json
