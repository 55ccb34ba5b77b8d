/*
 * Sends state messages to the service manager's datagram socket and tells whether a descriptor is
 * the journal's stream. fromEnvironment fills in address, socket and watchdog interval once; send
 * then passes the stored address with each datagram, and without a descriptor it succeeds at once.
 * The watchdog and journal checks share the strict number parsing, so a malformed value there
 * counts as no match.
 */
#include "internal/sys/notify.h"

#include <sys/stat.h>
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
bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "12x" fails on ptr, a value beyond 64 bits on ec.
  return ec == std::errc() && ptr == end;
}

bool parseNumber(const char* text, std::uint64_t& value) {
  return text != nullptr && parseNumber(std::string_view(text), value);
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
  // A name as long as sun_path is refused too, which keeps at least one zero byte after a path.
  if (name.size() >= sizeof n.addr_.sun_path) return n;

  n.addr_.sun_family = AF_UNIX;
  std::memcpy(n.addr_.sun_path, name.data(), name.size());
  // A leading zero byte marks an abstract name: "@abc" becomes four bytes, and the address length
  // counts exactly those after the family field.
  if (name[0] == '@') n.addr_.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path needs no terminator either.
  n.addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  n.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n.fd_) return n;

  n.watchdog_ = watchdogTimeout(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  return n;
}

std::chrono::microseconds watchdogTimeout(const char* usec, const char* pid, pid_t self) {
  std::uint64_t interval = 0;
  std::uint64_t target = 0;
  // An unset pid means the interval is for whoever reads it; a malformed one matches nobody.
  const bool forUs = pid == nullptr || (parseNumber(pid, target) && target == static_cast<std::uint64_t>(self));
  if (!forUs || !parseNumber(usec, interval) || interval == 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(interval));
}

Result<void> Notifier::send(std::string_view message) const {
  if (!fd_) return {};
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    // A datagram goes out whole or not at all, so there is no remainder to send.
    if (n >= 0) return {};
    if (errno != EINTR) return fail("notify: " + lowerErrnoText(errno));
  }
}

Result<void> Notifier::status(std::string_view text) const {
  std::string message = "STATUS=";
  message += text;
  // Starts at 7, just past "STATUS=".
  for (std::size_t i = 7; i < message.size(); ++i) {
    if (message[i] == '\n') message[i] = ' ';
  }
  return send(message);
}

bool journalStreamNames(std::string_view journalStream, dev_t device, ino_t inode) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // Both halves must match, since an inode number is unique only within its device.
  return parseNumber(journalStream.substr(0, colon), dev) && parseNumber(journalStream.substr(colon + 1), ino) &&
         dev == static_cast<std::uint64_t>(device) && ino == static_cast<std::uint64_t>(inode);
}

bool isJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return journalStreamNames(stream, st.st_dev, st.st_ino);
}

bool stderrIsJournal() { return isJournal(STDERR_FILENO); }

}  // namespace sys
