#include "tests/support/agent_log.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <utility>

namespace support {
namespace {

/// The instant an RFC 3339 `time` value names; the epoch when it names none.
std::chrono::system_clock::time_point parseTime(const std::string& text) {
  static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return {};
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  long long seconds = ::timegm(&tm);
  if (m[8] != "Z") {
    long long offset = std::stoi(m[10]) * 3600LL + std::stoi(m[11]) * 60LL;
    seconds -= m[9] == "+" ? offset : -offset;
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(std::stoi(m[7])));
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

/// The quoted value starting at `pos` (on its opening quote), unescaped;
/// `pos` ends past the closing quote.
std::string unquote(std::string_view line, std::size_t& pos) {
  std::string out;
  for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] != '\\' || pos + 1 == line.size()) {
      out += line[pos];
      continue;
    }
    const char c = line[++pos];
    auto hex = [&](std::size_t digits) {
      unsigned value = 0;
      for (std::size_t i = 0; i < digits && pos + 1 < line.size(); ++i) {
        const char h = static_cast<char>(line[++pos] | 0x20);
        value = value * 16 +
                static_cast<unsigned>(h >= '0' && h <= '9' ? h - '0' : (h >= 'a' && h <= 'f' ? h - 'a' + 10 : 0));
      }
      return value;
    };
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        out += static_cast<char>(hex(2));
        break;
      case 'u':
        appendUtf8(out, hex(4));
        break;
      default:
        out += c;
        break;
    }
  }
  ++pos;
  return out;
}

bool isKeyChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> logFields(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t keyStart = pos;
    while (pos < line.size() && isKeyChar(line[pos], pos == keyStart)) ++pos;
    if (pos == keyStart || pos == line.size() || line[pos] != '=') return std::nullopt;
    std::string key(line.substr(keyStart, pos - keyStart));
    ++pos;
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
      const std::size_t open = pos;
      value = unquote(line, pos);
      if (pos > line.size() || line[pos - 1] != '"' || pos - 1 == open) return std::nullopt;
    } else {
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      value = std::string(line.substr(pos, end - pos));
      if (value.empty() || value.find_first_of("\"=") != std::string::npos) return std::nullopt;
      pos = end;
    }
    fields.emplace_back(std::move(key), std::move(value));
    if (pos == line.size()) break;
    if (line[pos] != ' ' || ++pos == line.size()) return std::nullopt;
  }
  return fields;
}

bool isWellFormedLogLine(std::string_view line) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  const auto fields = logFields(line);
  if (!fields || fields->size() < 3) return false;
  const auto& f = *fields;
  if (f[0].first != "time" || f[1].first != "level" || f[2].first != "msg") return false;
  if (!std::regex_match(f[0].second, time)) return false;
  return f[1].second == "DEBUG" || f[1].second == "INFO" || f[1].second == "WARN" || f[1].second == "ERROR";
}

std::optional<std::string> LogRecord::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

LogRecord parseRecord(std::string_view line) {
  LogRecord record{.level = "", .msg = "", .time = {}, .attrs = {}, .line = std::string(line)};
  auto fields = logFields(line);
  if (!fields || fields->size() < 3 || (*fields)[0].first != "time" || (*fields)[1].first != "level" ||
      (*fields)[2].first != "msg") {
    return record;
  }
  record.time = parseTime((*fields)[0].second);
  record.level = std::move((*fields)[1].second);
  record.msg = std::move((*fields)[2].second);
  record.attrs.assign(std::make_move_iterator(fields->begin() + 3), std::make_move_iterator(fields->end()));
  return record;
}

bool RecordMatch::operator()(const LogRecord& record) const {
  if ((!level.empty() && record.level != level) || (!msg.empty() && record.msg != msg)) return false;
  for (const auto& [key, value] : attrs) {
    if (record.attr(key) != value) return false;
  }
  return true;
}

namespace {

/// `word` read as key=value, or nothing.
std::optional<std::pair<std::string, std::string>> asAttr(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = word.substr(0, eq);
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return std::pair{std::string(key), std::string(word.substr(eq + 1))};
}

}  // namespace

RecordMatch recordMatch(std::string_view text) {
  RecordMatch match;
  const auto space = text.find(' ');
  match.level = std::string(text.substr(0, space));
  if (space == std::string_view::npos) return match;
  std::string_view rest = text.substr(space + 1);
  // The attributes, from the last word back.
  std::vector<std::pair<std::string, std::string>> attrs;
  for (auto cut = rest.rfind(' '); cut != std::string_view::npos; cut = rest.rfind(' ')) {
    auto attr = asAttr(rest.substr(cut + 1));
    if (!attr) break;
    attrs.push_back(std::move(*attr));
    rest = rest.substr(0, cut);
  }
  match.msg = std::string(rest);
  match.attrs.assign(std::make_move_iterator(attrs.rbegin()), std::make_move_iterator(attrs.rend()));
  return match;
}

std::size_t findRecord(const std::vector<LogRecord>& log, const RecordMatch& match, std::size_t from) {
  for (std::size_t i = from; i < log.size(); ++i) {
    if (match(log[i])) return i;
  }
  return log.size();
}

std::size_t countRecords(const std::vector<LogRecord>& log, const RecordMatch& match, std::size_t from,
                         std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < std::min(to, log.size()); ++i) n += match(log[i]);
  return n;
}

bool containsInOrder(const std::vector<LogRecord>& log, const std::vector<RecordMatch>& expected) {
  std::size_t next = 0;
  for (const auto& record : log) {
    if (next < expected.size() && expected[next](record)) ++next;
  }
  return next == expected.size();
}

std::vector<std::string> messagesOf(const std::vector<LogRecord>& log) {
  std::vector<std::string> msgs;
  msgs.reserve(log.size());
  for (const auto& record : log) msgs.push_back(record.msg);
  return msgs;
}

double millisBetween(const LogRecord& earlier, const LogRecord& later) {
  return std::chrono::duration<double, std::milli>(later.time - earlier.time).count();
}

void PrintTo(const LogRecord& record, std::ostream* os) {
  constexpr std::size_t kLongest = 400;  // a poll body may run to megabytes
  *os << record.line.substr(0, kLongest) << (record.line.size() > kLongest ? " [...]" : "");
}

void PrintTo(const RecordMatch& match, std::ostream* os) {
  *os << (match.level.empty() ? "<any level>" : match.level) << ' ';
  if (match.msg.empty()) {
    *os << "<any message>";
  } else {
    *os << '"' << match.msg << '"';
  }
  for (const auto& [key, value] : match.attrs) *os << ' ' << key << '=' << value;
}

}  // namespace support
