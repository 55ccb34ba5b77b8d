#include "sandbox/events.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "internal/json/json_writer.h"
#include "internal/log/logger.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/write_all.h"
#include "sandbox/say.h"

namespace sandbox {

Event::Event(std::string_view name) { text("event", name); }

void Event::key(std::string_view key) {
  fields_ += ',';
  json::appendJsonString(fields_, key);
  fields_ += ':';
}

Event& Event::text(std::string_view key, std::string_view value) {
  this->key(key);
  json::appendJsonString(fields_, value);
  return *this;
}

Event& Event::number(std::string_view key, std::int64_t value) {
  this->key(key);
  fields_ += std::to_string(value);
  return *this;
}

Event& Event::flag(std::string_view key, bool value) {
  this->key(key);
  fields_ += value ? "true" : "false";
  return *this;
}

Event& Event::json(std::string_view key, std::string_view value) {
  this->key(key);
  fields_ += value;
  return *this;
}

sys::Result<void> EventLog::open(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return sys::fail("cannot open " + path + ": " + sys::systemErrnoText(errno));
  std::lock_guard lock(mutex_);
  path_ = path;
  fd_ = std::move(fd);
  return {};
}

void EventLog::write(const Event& event) {
  // Stamped under the lock, so that the lines of one process stand in time order.
  std::lock_guard lock(mutex_);
  if (!fd_) return;
  std::string line = "{\"time\":\"";
  logging::appendTime(line, std::chrono::system_clock::now());
  line += "\",\"peer\":";
  json::appendJsonString(line, peer_);
  line += event.fields();
  line += "}\n";
  if (int error = sys::writeAll(fd_.get(), line); error != 0) {
    complain(peer_, "cannot write events to " + path_ + ": " + sys::systemErrnoText(error));
    (void)fd_.close();
  }
}

}  // namespace sandbox
