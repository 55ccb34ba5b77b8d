#pragma once

// A reference reading of JSON for the fuzz targets: a document is reduced to
// the sequence of its SAX events, so two texts hold the same value exactly
// when their event strings are equal (member order included, which the
// compacting writer keeps). RapidJSON's DOM is not used: document.h of
// RapidJSON 1.1 does not compile with clang 19.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <rapidjson/reader.h>

#include "internal/json/json_reader.h"

namespace fuzz {

/// What a complete JSON document amounts to.
struct JsonEvents {
  std::string events;  ///< one tagged record per event, payloads in binary
  char rootKind = 0;   ///< 'n' null, 'b' bool, '#' number, 's' string, '[' array, '{' object
  std::size_t rootChildren = 0;           ///< elements of a root array, members of a root object
  bool firstChildNull = false;            ///< a root array's first element is null
  std::optional<std::int64_t> firstChildInt;  ///< a root array's first element, when an integer that fits 64 bits
};

namespace detail {

class EventRecorder {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  explicit EventRecorder(JsonEvents& out) : out_(out) {}

  bool Null() {
    value('n');
    out_.events.push_back('n');
    if (depth_ == 1 && out_.rootChildren == 1) out_.firstChildNull = true;
    return true;
  }
  bool Bool(bool b) {
    value('b');
    out_.events.push_back(b ? 't' : 'f');
    return true;
  }
  // Numbers arrive as their text (kParseNumbersAsStringsFlag), never as these.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const Ch* text, SizeType length, bool) {
    value('#');
    appendText('r', text, length);
    if (depth_ == 1 && out_.rootChildren == 1) {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(text, text + length, v);
      if (ec == std::errc{} && end == text + length) out_.firstChildInt = v;
    }
    return true;
  }
  bool String(const Ch* text, SizeType length, bool) {
    value('s');
    appendText('s', text, length);
    return true;
  }
  bool Key(const Ch* text, SizeType length, bool) {
    appendText('k', text, length);
    return true;
  }
  bool StartObject() { return start('{'); }
  bool EndObject(SizeType members) { return end('}', members); }
  bool StartArray() { return start('['); }
  bool EndArray(SizeType elements) { return end(']', elements); }

 private:
  // Every value: counts it when it is a direct child of the root.
  void value(char kind) {
    if (depth_ == 0) out_.rootKind = kind;
    if (depth_ == 1) ++out_.rootChildren;
  }
  bool start(char tag) {
    value(tag);
    out_.events.push_back(tag);
    ++depth_;
    return true;
  }
  bool end(char tag, SizeType count) {
    --depth_;
    out_.events.push_back(tag);
    appendBytes(&count, sizeof count);
    return true;
  }
  void appendBytes(const void* p, std::size_t n) { out_.events.append(static_cast<const char*>(p), n); }
  void appendText(char tag, const Ch* text, SizeType length) {
    out_.events.push_back(tag);
    appendBytes(&length, sizeof length);
    out_.events.append(text, length);
  }

  JsonEvents& out_;
  int depth_ = 0;
};

}  // namespace detail

/// Reads `text` as one complete JSON document (RapidJSON's default grammar,
/// strings not checked for UTF-8, every byte consumed). The iterative parser
/// keeps the harness itself safe from deep nesting. Numbers are kept as their
/// text: the compacting writer promises to leave them as written, so equal
/// values must hold equal digits (and RapidJSON 1.1's full-precision strtod
/// has undefined behaviour of its own on some inputs). nullopt when `text` is
/// not one document.
inline std::optional<JsonEvents> readJson(std::string_view text) {
  JsonEvents out;
  detail::EventRecorder recorder(out);
  json::InputStream in(text);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(in, recorder).IsError() || in.Tell() != in.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace fuzz
