#pragma once

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/error.h"

namespace json {

/// Where a scalar value stands in the input: the bytes [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// A string or a key as it stands in the input, already checked: every escape
/// in it is well formed and it holds no unescaped control character.
struct RawString {
  std::string_view raw;  ///< the bytes between the quotes, escapes as written
  bool escaped = false;  ///< whether `raw` holds an escape at all
};

/// Appends the bytes a checked string stands for. Bytes that are not escaped
/// are copied as they are (they are not checked for UTF-8); an escaped code
/// point is written in UTF-8, a surrogate pair as the one code point it
/// stands for, and a surrogate escape without its partner as the three bytes
/// UTF-8's pattern gives its value (WTF-8: `\ud800` is ED A0 80), so distinct
/// escapes never become the same bytes.
void appendUnescaped(std::string& out, std::string_view raw);

/// The bytes `text` stands for: its raw bytes when it holds no escape,
/// otherwise its decoded bytes in `buffer`.
inline std::string_view unescaped(const RawString& text, std::string& buffer) {
  if (!text.escaped) return text.raw;
  buffer.clear();
  appendUnescaped(buffer, text.raw);
  return buffer;
}

/// Why and where reading stopped. The codes, their offsets and their texts
/// are those RapidJSON's iterative reader gives the same input, except that
/// the two things JSON allows and RapidJSON refuses are accepted: numbers of
/// any size and surrogate escapes without their partner.
struct SyntaxError {
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  std::size_t offset = 0;
};

/// The text of a syntax error: "unexpected end of JSON input" when the input
/// is empty, white space only, or cut short; otherwise "invalid JSON at offset
/// N: " and RapidJSON's description of the error.
std::string syntaxErrorText(rapidjson::ParseErrorCode code, std::size_t offset, std::size_t size);

/// "json: cannot unmarshal <what> into <target>", the text of a value whose
/// JSON type does not fit the field it is decoded into.
std::string typeErrorText(std::string_view what, std::string_view target);

/// The integer a number's text stands for, when it is written as one (no
/// fraction, no exponent) and fits T; otherwise false. "-0" is 0.
bool integerOf(std::string_view number, std::int32_t& value);
bool integerOf(std::string_view number, std::int64_t& value);

namespace detail {

// The states of the reader, and what each expects next.
enum class State : std::uint8_t {
  kStart,             // the document's value
  kFinish,            // nothing but white space
  kObjectInitial,     // a key or '}'
  kMemberKey,         // ':'
  kKeyValue,          // a member's value
  kMemberValue,       // ',' or '}'
  kMemberDelimiter,   // a key
  kArrayInitial,      // an element or ']'
  kElement,           // ',' or ']'
  kElementDelimiter,  // an element
};

// The error RapidJSON reports when the input holds something else, or ends,
// where `state` expects its next token.
rapidjson::ParseErrorCode unexpectedIn(State state);

// The end of the string whose opening quote is at `quote` (just past its
// closing quote), or npos with `error` set. Sets `escaped` when it holds an escape.
std::size_t scanString(std::string_view text, std::size_t quote, bool& escaped, SyntaxError& error);

// The end of the number that starts at `begin`, or npos with `error` set.
// Only its grammar is checked: its size is the reader's business.
std::size_t scanNumber(std::string_view text, std::size_t begin, SyntaxError& error);

// The end of the literal `word` (null, true, false) at `begin`, or npos with
// `error` set at the first byte that differs.
std::size_t scanLiteral(std::string_view text, std::size_t begin, std::string_view word, SyntaxError& error);

inline bool isWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace detail

/// Reads `text` as one JSON document and feeds `handler` its events, in order:
///
///   handler.Null(Span)                     handler.Key(const RawString&)
///   handler.Bool(bool, Span)               handler.StartObject(std::size_t begin)
///   handler.Number(std::string_view, Span) handler.EndObject(std::size_t end)
///   handler.String(const RawString&, Span) handler.StartArray(std::size_t begin)
///                                          handler.EndArray(std::size_t end)
///
/// A number comes as its text, as written; a container's begin is the offset
/// of its opening bracket and its end the offset just past its closing one.
/// Every byte is checked, including those of values the handler ignores, and
/// anything but white space after the value is an error; bytes inside strings
/// are not checked for UTF-8. A NUL byte outside a string is taken for the
/// end of the input, as RapidJSON's reader takes it, except that a document
/// complete before it is then "not followed by other values".
/// The open containers are kept on the heap: a document nested a million
/// levels deep is read or refused, it cannot overflow the stack.
template <class Handler>
std::expected<void, SyntaxError> readDocument(std::string_view text, Handler& handler) {
  using detail::State;
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::vector<char> open;  // the brackets of the containers not yet closed
  State state = State::kStart;
  SyntaxError error;
  std::size_t i = 0;

  const auto close = [&](bool object) {
    open.pop_back();
    if (object) {
      handler.EndObject(i + 1);
    } else {
      handler.EndArray(i + 1);
    }
    ++i;
    state = open.empty() ? State::kFinish : open.back() == '{' ? State::kMemberValue : State::kElement;
  };
  const auto fail = [&](rapidjson::ParseErrorCode code, std::size_t offset) {
    return std::unexpected(SyntaxError{code, offset});
  };

  while (true) {
    while (i < n && detail::isWhiteSpace(p[i])) ++i;
    if (i == n || p[i] == '\0') break;
    const char c = p[i];
    switch (state) {
      case State::kFinish:
        return fail(rapidjson::kParseErrorDocumentRootNotSingular, i);
      case State::kObjectInitial:
      case State::kMemberDelimiter: {
        if (c == '}' && state == State::kObjectInitial) {
          close(true);
          continue;
        }
        if (c != '"') return fail(rapidjson::kParseErrorObjectMissName, i);
        bool escaped = false;
        const std::size_t end = detail::scanString(text, i, escaped, error);
        if (end == std::string_view::npos) return std::unexpected(error);
        handler.Key(RawString{text.substr(i + 1, end - i - 2), escaped});
        i = end;
        state = State::kMemberKey;
        continue;
      }
      case State::kMemberKey:
        if (c != ':') return fail(rapidjson::kParseErrorObjectMissColon, i);
        ++i;
        state = State::kKeyValue;
        continue;
      case State::kMemberValue:
        if (c == ',') {
          ++i;
          state = State::kMemberDelimiter;
        } else if (c == '}') {
          close(true);
        } else {
          return fail(rapidjson::kParseErrorObjectMissCommaOrCurlyBracket, i);
        }
        continue;
      case State::kElement:
        if (c == ',') {
          ++i;
          state = State::kElementDelimiter;
        } else if (c == ']') {
          close(false);
        } else {
          return fail(rapidjson::kParseErrorArrayMissCommaOrSquareBracket, i);
        }
        continue;
      case State::kArrayInitial:
        if (c == ']') {
          close(false);
          continue;
        }
        break;
      default:  // kStart, kKeyValue, kElementDelimiter: a value
        break;
    }

    // A value is expected here.
    std::size_t end = 0;
    switch (c) {
      case '[':
      case '{':
        open.push_back(c);
        if (c == '{') {
          handler.StartObject(i);
          state = State::kObjectInitial;
        } else {
          handler.StartArray(i);
          state = State::kArrayInitial;
        }
        ++i;
        continue;
      case ']':
      case '}':
      case ',':
      case ':':
        return fail(detail::unexpectedIn(state), i);
      case '"': {
        bool escaped = false;
        end = detail::scanString(text, i, escaped, error);
        if (end == std::string_view::npos) return std::unexpected(error);
        handler.String(RawString{text.substr(i + 1, end - i - 2), escaped}, Span{i, end});
        break;
      }
      case 'n':
        end = detail::scanLiteral(text, i, "null", error);
        if (end == std::string_view::npos) return std::unexpected(error);
        handler.Null(Span{i, end});
        break;
      case 't':
      case 'f':
        end = detail::scanLiteral(text, i, c == 't' ? "true" : "false", error);
        if (end == std::string_view::npos) return std::unexpected(error);
        handler.Bool(c == 't', Span{i, end});
        break;
      default:  // anything else can only be a number
        end = detail::scanNumber(text, i, error);
        if (end == std::string_view::npos) return std::unexpected(error);
        handler.Number(text.substr(i, end - i), Span{i, end});
        break;
    }
    // Where the value just read leaves the reader; after '[' or ',' that is
    // an element of an array.
    i = end;
    state = state == State::kStart ? State::kFinish : state == State::kKeyValue ? State::kMemberValue : State::kElement;
  }

  if (state != State::kFinish) return fail(detail::unexpectedIn(state), i);
  if (i != n) return fail(rapidjson::kParseErrorDocumentRootNotSingular, i);  // stopped at a NUL
  return {};
}

/// readDocument with its error as text (syntaxErrorText); type errors are
/// the handler's own business.
template <class Handler>
sys::Result<void> parse(std::string_view text, Handler& handler) {
  if (auto read = readDocument(text, handler); !read) {
    return sys::fail(syntaxErrorText(read.error().code, read.error().offset, text.size()));
  }
  return {};
}

}  // namespace json
