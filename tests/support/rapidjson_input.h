#pragma once

// RapidJSON's own reader over the bytes the agent's JSON decoders read: the
// reference the fuzz targets and the tests compare the decoders with, and
// the benchmarks' floor.
#include <rapidjson/reader.h>

#include <cstddef>
#include <string_view>

namespace json {

/// A RapidJSON input stream over bytes that need not end in NUL, for running
/// RapidJSON's own reader over the bytes the decoders read (the benchmark's
/// floor, the fuzz targets' reference). Past the end it yields NUL, which the
/// reader takes for the end of input; an embedded NUL looks the same.
class InputStream {
 public:
  using Ch = char;

  explicit InputStream(std::string_view bytes)
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
  Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  // The write side is only used by in-situ parsing, which is never asked for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

/// The flags for RapidJSON's reader whose errors readDocument mirrors: the
/// iterative parser, strings not checked for UTF-8.
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

}  // namespace json
