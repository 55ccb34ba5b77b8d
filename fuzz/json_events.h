#pragma once

// A reference reading of JSON for the fuzz targets: a document is reduced to
// the sequence of its SAX events, so two texts hold the same value exactly
// when their event strings are equal (member order included, which the
// compacting writer keeps). RapidJSON's DOM is not used: document.h of
// RapidJSON 1.1 does not compile with clang 19.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

#include "internal/json/json_reader.h"

namespace fuzz {

/// What a complete JSON document amounts to.
struct JsonEvents {
  std::string events;  ///< one tagged record per event, payloads in binary
  char rootKind = 0;   ///< 'n' null, 'b' bool, '#' number, 's' string, '[' array, '{' object
  std::size_t rootChildren = 0;           ///< elements of a root array, members of a root object
  bool firstChildNull = false;            ///< a root array's first element is null
  std::optional<std::int64_t> firstChildInt;  ///< a root array's first element as a 64-bit integer
};

namespace detail {

class EventRecorder {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  explicit EventRecorder(JsonEvents& out) : out_(out) {}

  bool Null() {
    scalar('n');
    if (depth_ == 1 && out_.rootChildren == 1) out_.firstChildNull = true;
    return true;
  }
  bool Bool(bool b) {
    scalar('b');
    out_.events.push_back(b ? 't' : 'f');
    return true;
  }
  bool Int(int v) { return integer('i', v); }
  bool Uint(unsigned v) { return integer('u', v); }
  bool Int64(std::int64_t v) { return integer('I', v); }
  bool Uint64(std::uint64_t v) {
    scalar('#');
    out_.events.push_back('U');
    appendBytes(&v, sizeof v);
    if (depth_ == 1 && out_.rootChildren == 1 && v <= static_cast<std::uint64_t>(INT64_MAX)) {
      out_.firstChildInt = static_cast<std::int64_t>(v);
    }
    return true;
  }
  bool Double(double v) {
    scalar('#');
    out_.events.push_back('d');
    appendBytes(&v, sizeof v);
    return true;
  }
  bool RawNumber(const Ch* text, SizeType length, bool) {
    scalar('#');
    appendText('r', text, length);
    return true;
  }
  bool String(const Ch* text, SizeType length, bool) {
    scalar('s');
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
  void scalar(char kind) {
    value(kind);
    if (kind == 'n') out_.events.push_back('n');
  }
  bool integer(char tag, std::int64_t v) {
    scalar('#');
    out_.events.push_back(tag);
    appendBytes(&v, sizeof v);
    if (depth_ == 1 && out_.rootChildren == 1) out_.firstChildInt = v;
    return true;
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
/// keeps the harness itself safe from deep nesting. nullopt when it is not.
inline std::optional<JsonEvents> readJson(std::string_view text) {
  JsonEvents out;
  detail::EventRecorder recorder(out);
  json::InputStream in(text);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  if (reader.Parse<kFlags>(in, recorder).IsError() || in.Tell() != in.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace fuzz
