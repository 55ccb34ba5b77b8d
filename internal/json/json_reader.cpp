#include "internal/json/json_reader.h"

#include <rapidjson/error/en.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace json {
namespace {

// Bytes a string's scan must stop at: the quote, the backslash and the
// control characters, which are only allowed escaped.
constexpr std::array<bool, 256> makeStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) {
    stops[c] = true;
  }
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}

constexpr std::array<bool, 256> kStops = makeStops();

bool isStop(char c) { return kStops[static_cast<unsigned char>(c)]; }

// The offset of the first byte at or after `i` where a string's scan must
// stop, or `n`. Eight bytes at a time where the byte order allows: each of
// the three tests flags the first byte that meets it exactly (a borrow can
// only flag bytes after it), so the lowest flag is the first stop.
std::size_t findStop(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    while (n - i >= 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i, 8);
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      const std::uint64_t flags =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v)) & kHigh;
      if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
      i += 8;
    }
  }
  while (i < n && !isStop(p[i])) ++i;
  return i;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `i`, or -1 when there are not four.
int hex4(std::string_view text, std::size_t i) {
  if (text.size() - i < 4) return -1;
  int value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hexValue(text[i + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Whether a low surrogate's escape, "\uDC00" to "\uDFFF", starts at `i`.
bool lowSurrogateAt(std::string_view text, std::size_t i) {
  return text.size() - i >= 6 && text[i] == '\\' && text[i + 1] == 'u' && isLowSurrogate(hex4(text, i + 2));
}

char byteOf(std::uint32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(byteOf(cp));
  } else if (cp < 0x800) {
    out.push_back(byteOf(0xC0 | (cp >> 6)));
    out.push_back(byteOf(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(byteOf(0xE0 | (cp >> 12)));
    out.push_back(byteOf(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(byteOf(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(byteOf(0xF0 | (cp >> 18)));
    out.push_back(byteOf(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(byteOf(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(byteOf(0x80 | (cp & 0x3F)));
  }
}

char unescapedByte(char e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return e;  // '"', '\\', '/'
  }
}

bool isSimpleEscape(char e) {
  return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class T>
bool integerOfImpl(std::string_view number, T& value) {
  const char* end = number.data() + number.size();
  T parsed{};
  const auto [stop, ec] = std::from_chars(number.data(), end, parsed);
  if (ec != std::errc{} || stop != end) return false;
  value = parsed;
  return true;
}

}  // namespace

std::string syntaxErrorText(rapidjson::ParseErrorCode code, std::size_t offset, std::size_t size) {
  if (code == rapidjson::kParseErrorDocumentEmpty ||
      (offset >= size && code != rapidjson::kParseErrorDocumentRootNotSingular)) {
    return "unexpected end of JSON input";
  }
  std::string text = "invalid JSON at offset ";
  text += std::to_string(offset);
  text += ": ";
  text += rapidjson::GetParseError_En(code);
  return text;
}

std::string typeErrorText(std::string_view what, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into ";
  text += target;
  return text;
}

bool integerOf(std::string_view number, std::int32_t& value) { return integerOfImpl(number, value); }
bool integerOf(std::string_view number, std::int64_t& value) { return integerOfImpl(number, value); }

void appendUnescaped(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t backslash = raw.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, backslash - i));
    const char e = raw[backslash + 1];
    if (e != 'u') {
      out.push_back(unescapedByte(e));
      i = backslash + 2;
      continue;
    }
    auto cp = static_cast<std::uint32_t>(hex4(raw, backslash + 2));
    i = backslash + 6;
    if (isHighSurrogate(static_cast<int>(cp)) && lowSurrogateAt(raw, i)) {
      const auto low = static_cast<std::uint32_t>(hex4(raw, i + 2));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    appendUtf8(out, cp);
  }
}

namespace detail {

rapidjson::ParseErrorCode unexpectedIn(State state) {
  switch (state) {
    case State::kStart:
      return rapidjson::kParseErrorDocumentEmpty;
    case State::kFinish:
      return rapidjson::kParseErrorDocumentRootNotSingular;
    case State::kObjectInitial:
    case State::kMemberDelimiter:
      return rapidjson::kParseErrorObjectMissName;
    case State::kMemberKey:
      return rapidjson::kParseErrorObjectMissColon;
    case State::kMemberValue:
      return rapidjson::kParseErrorObjectMissCommaOrCurlyBracket;
    case State::kElement:
      return rapidjson::kParseErrorArrayMissCommaOrSquareBracket;
    default:
      return rapidjson::kParseErrorValueInvalid;  // a value was expected
  }
}

std::size_t scanString(std::string_view text, std::size_t quote, bool& escaped, SyntaxError& error) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = quote + 1;
  while (true) {
    i = findStop(p, i, n);
    if (i == n) {
      error = {rapidjson::kParseErrorStringMissQuotationMark, i};
      return std::string_view::npos;
    }
    const char c = p[i];
    if (c == '"') return i + 1;
    if (c != '\\') {  // a control character
      error = {c == '\0' ? rapidjson::kParseErrorStringMissQuotationMark : rapidjson::kParseErrorStringEscapeInvalid,
               i};
      return std::string_view::npos;
    }

    escaped = true;
    const std::size_t escape = i;  // errors in an escape point at its backslash
    const char e = i + 1 < n ? p[i + 1] : '\0';
    if (isSimpleEscape(e)) {
      i += 2;
      continue;
    }
    if (e != 'u') {
      error = {rapidjson::kParseErrorStringEscapeInvalid, escape};
      return std::string_view::npos;
    }
    const int cp = hex4(text, i + 2);
    if (cp < 0) {
      error = {rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, escape};
      return std::string_view::npos;
    }
    i += 6;
    // A high surrogate and the low one after it are one code point; either
    // without its partner stands for itself. An escape right after a high
    // surrogate is taken as its partner as far as the hex digits go, so that
    // broken digits there are an error of the pair, as RapidJSON reports them.
    if (isHighSurrogate(cp) && n - i >= 2 && p[i] == '\\' && p[i + 1] == 'u') {
      const int low = hex4(text, i + 2);
      if (low < 0) {
        error = {rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, escape};
        return std::string_view::npos;
      }
      if (isLowSurrogate(low)) i += 6;
    }
  }
}

std::size_t scanNumber(std::string_view text, std::size_t begin, SyntaxError& error) {
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  std::size_t i = begin;
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (isDigit(at(i))) {
    while (isDigit(at(i))) ++i;
  } else {
    error = {rapidjson::kParseErrorValueInvalid, i};
    return std::string_view::npos;
  }
  if (at(i) == '.') {
    ++i;
    if (!isDigit(at(i))) {
      error = {rapidjson::kParseErrorNumberMissFraction, i};
      return std::string_view::npos;
    }
    while (isDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!isDigit(at(i))) {
      error = {rapidjson::kParseErrorNumberMissExponent, i};
      return std::string_view::npos;
    }
    while (isDigit(at(i))) ++i;
  }
  return i;
}

std::size_t scanLiteral(std::string_view text, std::size_t begin, std::string_view word, SyntaxError& error) {
  std::size_t i = begin + 1;  // the first letter chose the word
  for (std::size_t k = 1; k < word.size(); ++k, ++i) {
    if (i == text.size() || text[i] != word[k]) {
      error = {rapidjson::kParseErrorValueInvalid, i};
      return std::string_view::npos;
    }
  }
  return i;
}

}  // namespace detail
}  // namespace json
