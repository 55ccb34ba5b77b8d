// appendValue on arbitrary bytes: reading its output back must give the very
// same bytes, a bare value must be one that needs no quotes, and a quoted one
// must keep the record on one line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/must.h"
#include "internal/log/logger.h"

namespace {

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a quoted value back, escapes undone; nullopt when it is not one
// well-formed quoted value.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote ends the value early
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (digits == 0) continue;
    if (q.size() - i - 1 < digits) return std::nullopt;
    const auto v = hexValue(q.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (digits == 2) {
      out.push_back(static_cast<char>(*v));
    } else {
      // Escaped code points are real characters: no surrogates, nothing past U+10FFFF.
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *v);
    }
    i += digits;
  }
  return out;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at the start
// of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((b0 == 0xE0 && b(1) < 0xA0) || (b0 == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((b0 == 0xF0 && b(1) < 0x90) || (b0 == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string out = "k=";  // appending must leave what is there alone
  logging::appendValue(out, value);
  FUZZ_MUST(out.compare(0, 2, "k=") == 0);
  const std::string_view written = std::string_view(out).substr(2);
  FUZZ_MUST(!written.empty());

  if (written.front() == '"') {
    for (char c : written) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_MUST(b >= 0x20 && b != 0x7F);  // the record stays one line of printable bytes
    }
    const auto back = unquote(written);
    FUZZ_MUST(back.has_value());
    FUZZ_MUST(*back == value);
    return 0;
  }

  FUZZ_MUST(written == value);
  for (std::size_t i = 0; i < written.size();) {
    const auto b = static_cast<unsigned char>(written[i]);
    if (b < 0x80) {
      FUZZ_MUST(b > 0x20 && b != 0x7F && b != '=' && b != '"');
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(written.substr(i));
    FUZZ_MUST(len != 0);  // a bare value is valid UTF-8
    i += len;
  }
  return 0;
}
