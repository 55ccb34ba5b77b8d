#include "tests/support/agent_log.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <thread>

#include "tests/support/agent_process.h"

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

}  // namespace

std::vector<LogRecord> parseLog(const std::vector<std::string>& lines) {
  std::vector<LogRecord> log;
  log.reserve(lines.size());
  for (const auto& line : lines) {
    log.push_back(LogRecord{.level = logField(line, "level").value_or(""),
                            .msg = logField(line, "msg").value_or(""),
                            .time = parseTime(logField(line, "time").value_or("")),
                            .line = line});
  }
  return log;
}

std::vector<std::string> messagesOf(const std::vector<LogRecord>& log) {
  std::vector<std::string> msgs;
  msgs.reserve(log.size());
  for (const auto& record : log) msgs.push_back(record.msg);
  return msgs;
}

std::size_t findRecord(const std::vector<LogRecord>& log, std::string_view msg, std::size_t from) {
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].msg == msg) return i;
  }
  return log.size();
}

std::size_t countRecords(const std::vector<LogRecord>& log, std::string_view level, std::string_view msg,
                         std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < std::min(to, log.size()); ++i) n += log[i].level == level && log[i].msg == msg;
  return n;
}

double millisBetween(const LogRecord& earlier, const LogRecord& later) {
  return std::chrono::duration<double, std::milli>(later.time - earlier.time).count();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace support
