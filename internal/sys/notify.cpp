#include "internal/sys/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/sys/errno_text.h"

namespace sys {
namespace {

/// A decimal number made of digits only, or nothing.
bool parseNumber(const char* text, std::uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Notifier Notifier::fromEnvironment() {
  Notifier n;
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr) return n;
  const std::string_view name(socketName);
  // A path, or an abstract name written with a leading '@'. Other kinds
  // (vsock:...) belong to service managers outside this machine.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return n;
  if (name.size() >= sizeof n.addr_.sun_path) return n;

  n.addr_.sun_family = AF_UNIX;
  std::memcpy(n.addr_.sun_path, name.data(), name.size());
  if (name[0] == '@') n.addr_.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path needs no terminator either.
  n.addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  n.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n.fd_) return n;

  std::uint64_t usec = 0;
  std::uint64_t pid = 0;
  const char* watchdogPid = std::getenv("WATCHDOG_PID");
  const bool forUs =
      watchdogPid == nullptr || (parseNumber(watchdogPid, pid) && pid == static_cast<std::uint64_t>(::getpid()));
  if (forUs && parseNumber(std::getenv("WATCHDOG_USEC"), usec) && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
  }
  return n;
}

Result<void> Notifier::send(std::string_view message) const {
  if (!fd_) return {};
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    if (n >= 0) return {};
    if (errno != EINTR) return fail("notify: " + lowerErrnoText(errno));
  }
}

Result<void> Notifier::status(std::string_view text) const {
  std::string message = "STATUS=";
  message += text;
  for (std::size_t i = 7; i < message.size(); ++i) {
    if (message[i] == '\n') message[i] = ' ';
  }
  return send(message);
}

}  // namespace sys
