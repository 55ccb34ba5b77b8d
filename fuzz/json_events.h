#pragma once

// A reading of JSON for the fuzz targets: a document is reduced to the
// sequence of its events, so two texts hold the same value exactly when their
// event strings are equal (member order included, which the compacting writer
// keeps). RapidJSON's DOM is not used: document.h of RapidJSON 1.1 does not
// compile with clang 19.
//
// The reading is the decoders' own reader (json::readDocument), and every
// reading is checked against RapidJSON's reader on the same bytes: the same
// verdict, the same error code at the same offset, the same events. RapidJSON
// refuses two things JSON allows and the reader accepts (numbers beyond a
// double, surrogate escapes without their partner); where it stops at one of
// them, the check replaces it by a harmless stand-in (the number by a zero
// of the same parts, the escape's digits by "0030") and lets RapidJSON read on, so that it still
// judges every byte around them; events are only compared when nothing was
// replaced.

#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/must.h"
#include "internal/json/json_reader.h"
#include "tests/support/rapidjson_input.h"

namespace fuzz {

/// What a complete JSON document amounts to.
struct JsonEvents {
  std::string events;                         ///< one tagged record per event, payloads in binary
  char rootKind = 0;                          ///< 'n' null, 'b' bool, '#' number, 's' string, '[' array, '{' object
  std::size_t rootChildren = 0;               ///< elements of a root array, members of a root object
  bool firstChildNull = false;                ///< a root array's first element is null
  std::optional<std::int64_t> firstChildInt;  ///< a root array's first element, when an integer that fits 64 bits
  std::string rootString;                     ///< a root string's decoded bytes
};

namespace detail {

// Builds JsonEvents from events of either reader: strings already decoded,
// numbers as their text.
class EventLog {
 public:
  explicit EventLog(JsonEvents& out) : out_(out) {}

  void null() {
    value('n');
    out_.events.push_back('n');
    if (depth_ == 1 && out_.rootChildren == 1) out_.firstChildNull = true;
  }
  void boolean(bool b) {
    value('b');
    out_.events.push_back(b ? 't' : 'f');
  }
  void number(std::string_view text) {
    value('#');
    appendText('r', text);
    std::int64_t v = 0;
    if (depth_ == 1 && out_.rootChildren == 1 && json::integerOf(text, v)) out_.firstChildInt = v;
  }
  void string(std::string_view text) {
    value('s');
    appendText('s', text);
    if (depth_ == 0) out_.rootString = text;
  }
  void key(std::string_view text) { appendText('k', text); }
  void start(char tag) {
    value(tag);
    out_.events.push_back(tag);
    ++depth_;
  }
  void end(char tag) {
    --depth_;
    out_.events.push_back(tag);
  }

 private:
  // Every value: counts it when it is a direct child of the root.
  void value(char kind) {
    if (depth_ == 0) out_.rootKind = kind;
    if (depth_ == 1) ++out_.rootChildren;
  }
  void appendText(char tag, std::string_view text) {
    out_.events.push_back(tag);
    const auto length = static_cast<std::uint32_t>(text.size());
    out_.events.append(reinterpret_cast<const char*>(&length), sizeof length);
    out_.events.append(text);
  }

  JsonEvents& out_;
  int depth_ = 0;
};

// The decoders' reader's events.
class ReaderEvents {
 public:
  explicit ReaderEvents(JsonEvents& out) : log_(out) {}

  void Null(json::Span) { log_.null(); }
  void Bool(bool b, json::Span) { log_.boolean(b); }
  void Number(std::string_view text, json::Span) { log_.number(text); }
  void String(const json::RawString& text, json::Span) { log_.string(json::unescaped(text, buffer_)); }
  void Key(const json::RawString& text) { log_.key(json::unescaped(text, buffer_)); }
  void StartObject(std::size_t) { log_.start('{'); }
  void EndObject(std::size_t) { log_.end('}'); }
  void StartArray(std::size_t) { log_.start('['); }
  void EndArray(std::size_t) { log_.end(']'); }

 private:
  EventLog log_;
  std::string buffer_;
};

// RapidJSON's events, numbers as their text (kParseNumbersAsStringsFlag):
// RapidJSON 1.1's string-to-double conversion has undefined behaviour of its
// own on some inputs.
class RapidJsonEvents {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  explicit RapidJsonEvents(JsonEvents& out) : log_(out) {}

  bool Null() { return log_.null(), true; }
  bool Bool(bool b) { return log_.boolean(b), true; }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const Ch* text, SizeType length, bool) { return log_.number({text, length}), true; }
  bool String(const Ch* text, SizeType length, bool) { return log_.string({text, length}), true; }
  bool Key(const Ch* text, SizeType length, bool) { return log_.key({text, length}), true; }
  bool StartObject() { return log_.start('{'), true; }
  bool EndObject(SizeType) { return log_.end('}'), true; }
  bool StartArray() { return log_.start('['), true; }
  bool EndArray(SizeType) { return log_.end(']'), true; }

 private:
  EventLog log_;
};

// The longest complete number at `begin`: '-'? int frac? exp?, each optional
// part taken only when it is whole, and a stand-in for it that RapidJSON
// reads: "0" with the same parts, so that what follows cannot extend it.
struct Number {
  std::size_t end = 0;
  std::string standIn;
};

inline Number numberAt(std::string_view text, std::size_t begin) {
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  Number number;
  number.standIn = "0";
  std::size_t i = begin;
  if (i < text.size() && text[i] == '-') ++i;
  while (digit(i)) ++i;
  if (i < text.size() && text[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) ++i;
    number.standIn += ".0";
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (digit(j)) {
      while (digit(j)) ++j;
      i = j;
      number.standIn += "e0";
    }
  }
  number.end = i;
  return number;
}

// RapidJSON's verdict on `text`, as the reader would give it.
struct Verdict {
  std::optional<json::SyntaxError> error;
  JsonEvents events;
  bool replaced = false;  // something was replaced: the events are not comparable
};

inline Verdict rapidJsonVerdict(std::string_view original) {
  std::string text(original);
  struct Shrink {
    std::size_t after;  // offsets from here on were `by` bytes further on in the original
    std::size_t by;
  };
  std::vector<Shrink> shrinks;
  const auto originalOffset = [&](std::size_t offset) {
    std::size_t result = offset;
    for (const Shrink& s : shrinks) {
      if (offset >= s.after) result += s.by;
    }
    return result;
  };

  Verdict verdict;
  constexpr unsigned kFlags = json::kParseFlags | rapidjson::kParseNumbersAsStringsFlag;
  while (true) {
    verdict.events = {};
    RapidJsonEvents recorder(verdict.events);
    json::InputStream in(text);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(in, recorder);
    if (!result.IsError()) {
      if (in.Tell() != in.size()) {  // stopped at a NUL
        verdict.error = json::SyntaxError{rapidjson::kParseErrorDocumentRootNotSingular, originalOffset(in.Tell())};
      }
      return verdict;
    }
    const std::size_t at = result.Offset();
    if (result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
      FUZZ_MUST(text.compare(at, 2, "\\u") == 0);
      text.replace(at + 2, 4, "0030");
      verdict.replaced = true;
      continue;
    }
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
      const Number number = numberAt(text, at);
      const std::size_t length = number.end - at;
      FUZZ_MUST(length > number.standIn.size());
      text.replace(at, length, number.standIn);
      shrinks.push_back({at + number.standIn.size(), length - number.standIn.size()});
      verdict.replaced = true;
      continue;
    }
    verdict.error = json::SyntaxError{result.Code(), originalOffset(at)};
    return verdict;
  }
}

}  // namespace detail

/// Reads `text` as one complete JSON document with the decoders' reader,
/// checked against RapidJSON's reading (see the top of this file). nullopt
/// when `text` is not one document.
inline std::optional<JsonEvents> readJson(std::string_view text) {
  JsonEvents out;
  detail::ReaderEvents recorder(out);
  const auto read = json::readDocument(text, recorder);

  const detail::Verdict reference = detail::rapidJsonVerdict(text);
  FUZZ_MUST(read.has_value() == !reference.error.has_value());
  if (!read) {
    FUZZ_MUST(read.error().code == reference.error->code);
    FUZZ_MUST(read.error().offset == reference.error->offset);
    return std::nullopt;
  }
  if (!reference.replaced) FUZZ_MUST(out.events == reference.events.events);
  return out;
}

}  // namespace fuzz
