#include "internal/json/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace json {
namespace {

// What a byte inside a string needs from the writer.
enum Class : std::uint8_t {
  kPlain,      // copied as it is
  kControl,    // below 0x20: escaped (appendJsonString only)
  kQuote,      // '"'
  kBackslash,  // '\\'
  kHtml,       // '<', '>', '&': always written as \u00XX
  kLead,       // 0xE2, which may begin U+2028 or U+2029
  kSurrogate,  // 0xED, which may begin a surrogate's three bytes (appendJsonString only)
};

constexpr std::array<Class, 256> makeClasses() {
  std::array<Class, 256> classes{};
  for (int c = 0; c < 0x20; ++c) {
    classes[c] = kControl;
  }
  classes['"'] = kQuote;
  classes['\\'] = kBackslash;
  classes['<'] = kHtml;
  classes['>'] = kHtml;
  classes['&'] = kHtml;
  classes[0xE2] = kLead;
  classes[0xED] = kSurrogate;
  return classes;
}

constexpr std::array<Class, 256> kClasses = makeClasses();
constexpr char kHex[] = "0123456789abcdef";

Class classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

void appendUnicodeEscape(std::string& out, unsigned char c) {
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

// At text[i] == 0xE2: when U+2028 or U+2029 starts here, writes its escape and
// returns the bytes used; otherwise returns 0.
std::size_t appendLineSeparator(std::string& out, std::string_view text, std::size_t i) {
  if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    return 3;
  }
  return 0;
}

// The surrogate whose three bytes (ED A0..BF 80..BF) start at text[i], or 0.
unsigned surrogateAt(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || text[i] != '\xED') return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

bool isHighSurrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }

// At text[i] == 0xED: when a surrogate's bytes start here, writes its escape
// and returns the bytes used; otherwise returns 0. A low surrogate right after
// a high one stays as it is: escaped, the two would read back as a pair.
std::size_t appendSurrogate(std::string& out, std::string_view text, std::size_t i) {
  const unsigned cp = surrogateAt(text, i);
  if (cp == 0 || (!isHighSurrogate(cp) && i >= 3 && isHighSurrogate(surrogateAt(text, i - 3)))) return 0;
  const char escape[6] = {'\\', 'u', kHex[cp >> 12], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(escape, sizeof escape);
  return 3;
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < text.size()) {
    const Class cls = classOf(text[i]);
    if (cls == kPlain) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t used = 1;
    switch (cls) {
      case kPlain:  // not reached: plain bytes are passed over above
        out.push_back(text[i]);
        break;
      case kQuote:
        out += "\\\"";
        break;
      case kBackslash:
        out += "\\\\";
        break;
      case kHtml:
        appendUnicodeEscape(out, c);
        break;
      case kControl:
        switch (c) {
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            appendUnicodeEscape(out, c);
            break;
        }
        break;
      case kLead:
      case kSurrogate:
        used = cls == kLead ? appendLineSeparator(out, text, i) : appendSurrogate(out, text, i);
        if (used == 0) {
          out.push_back(text[i]);
          used = 1;
        }
        break;
    }
    i += used;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void appendCompactRaw(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n) {
    // Outside strings: everything but white space is copied.
    std::size_t run = i;
    while (i < n && !isWhiteSpace(raw[i]) && raw[i] != '"') {
      ++i;
    }
    out.append(raw.data() + run, i - run);
    if (i == n) {
      break;
    }
    if (isWhiteSpace(raw[i])) {
      ++i;
      continue;
    }

    // Inside a string, from its opening quote to its closing one.
    run = i++;
    while (i < n) {
      const Class cls = classOf(raw[i]);
      if (cls == kPlain || cls == kControl || cls == kSurrogate) {
        ++i;
      } else if (cls == kBackslash) {
        i += 2;  // an escape is kept as written, whatever its second byte
      } else if (cls == kQuote) {
        ++i;
        break;
      } else if (cls == kHtml) {
        out.append(raw.data() + run, i - run);
        appendUnicodeEscape(out, static_cast<unsigned char>(raw[i]));
        run = ++i;
      } else {  // kLead
        out.append(raw.data() + run, i - run);
        const std::size_t used = appendLineSeparator(out, raw, i);
        if (used == 0) {
          out.push_back(raw[i]);
        }
        i += used == 0 ? 1 : used;
        run = i;
      }
    }
    i = std::min(i, n);  // a trailing lone backslash cannot step past the end
    out.append(raw.data() + run, i - run);
  }
}

}  // namespace json
