/*
 * Checks the notifier against real Unix datagram sockets bound by the test itself. The fixture
 * clears the three environment variables before a test and restores them after it; a test binds a
 * socket, sets the variables, and only then builds a notifier from the environment. Everything
 * runs on one thread: messages wait in the socket's queue until the test reads them back. The
 * later tests cover names and intervals that must leave the notifier or its watchdog off, and a
 * socket that does not exist.
 */
#include "internal/sys/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

/// Sets or clears the notify variables for one test and puts back what was
/// there before.
class NotifyEnvironment : public ::testing::Test {
 protected:
  // The index into this list is also the index into saved_, so SetUp and TearDown must both walk
  // it in this order.
  static constexpr const char* kNames[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = ::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
      // unset variable is kept apart from an empty one.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

  static void set(const char* name, std::optional<std::string> value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  /// A datagram socket bound to `name`: a path, or "@name" for the abstract namespace.
  static sys::UniqueFd listen(const std::string& name) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // An abstract name starts with a NUL byte where the text form has '@'; the length stays the
    // same.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // In an abstract name every byte within the length counts, so passing the whole struct would
    // bind another name, padded with zeros. The name must fit sun_path.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
    // A message that never comes ends the wait after ten seconds, and receive() then returns
    // "<nothing>" instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  static std::string receive(int fd) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
  }

  // A waiting datagram would be consumed by this check, so it belongs after the last receive().
  static bool nothingWaiting(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(NotifyEnvironment, SendsEachMessageAsOneDatagramToAPathSocket) {
  support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  auto socket = listen(path);
  ASSERT_TRUE(socket);
  set("NOTIFY_SOCKET", path);

  const auto notifier = sys::Notifier::fromEnvironment();
  ASSERT_TRUE(notifier.enabled());
  ASSERT_TRUE(notifier.ready());
  ASSERT_TRUE(notifier.status("last poll 12:00:05 ok; 3 handed over, 1 uploaded since start"));
  ASSERT_TRUE(notifier.watchdog());
  ASSERT_TRUE(notifier.stopping());
  // Each recv takes exactly one datagram, so two messages joined in one send would fail here, as
  // would a changed order.
  EXPECT_EQ(receive(socket.get()), "READY=1");
  EXPECT_EQ(receive(socket.get()), "STATUS=last poll 12:00:05 ok; 3 handed over, 1 uploaded since start");
  EXPECT_EQ(receive(socket.get()), "WATCHDOG=1");
  EXPECT_EQ(receive(socket.get()), "STOPPING=1");
  EXPECT_TRUE(nothingWaiting(socket.get()));
}

TEST_F(NotifyEnvironment, ReachesAnAbstractSocket) {
  // The process id keeps test processes running side by side from binding the same name.
  const std::string name = "@agent-notify-test-" + std::to_string(::getpid());
  auto socket = listen(name);
  ASSERT_TRUE(socket);
  set("NOTIFY_SOCKET", name);
  const auto notifier = sys::Notifier::fromEnvironment();
  ASSERT_TRUE(notifier.ready());
  EXPECT_EQ(receive(socket.get()), "READY=1");
}

TEST_F(NotifyEnvironment, StatusStaysOneField) {
  support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  auto socket = listen(path);
  ASSERT_TRUE(socket);
  set("NOTIFY_SOCKET", path);
  // Fields are separated by newlines: sent as it stands, this text would also announce READY=1.
  // The newline must arrive as a space.
  ASSERT_TRUE(sys::Notifier::fromEnvironment().status("poll failed:\nREADY=1"));
  EXPECT_EQ(receive(socket.get()), "STATUS=poll failed: READY=1");
}

TEST_F(NotifyEnvironment, SendsNothingWithoutAUsableSocketName) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", "run/notify"},
      {"another kind of address", "vsock:2:1234"},
      {"a lone @", "@"},
      {"too long for a socket address", "/" + std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("NOTIFY_SOCKET", c.value);
    set("WATCHDOG_USEC", "5000000");
    const auto notifier = sys::Notifier::fromEnvironment();
    EXPECT_FALSE(notifier.enabled());
    EXPECT_FALSE(notifier.watchdogWanted());
    // With notifications off, sending counts as success, so callers need no check of enabled()
    // first.
    EXPECT_TRUE(notifier.ready());
    EXPECT_TRUE(notifier.status("x"));
  }
}

TEST_F(NotifyEnvironment, WatchdogIsWantedOnlyWithAPositiveIntervalForThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::chrono::microseconds interval;  // zero: not wanted
  } cases[] = {
      {"no interval", std::nullopt, std::nullopt, 0us},
      {"an interval", "450000000", std::nullopt, 450s},
      {"an interval for this process", "5000000", self, 5s},
      {"an interval for another process", "5000000", "1", 0us},
      {"a process id that is no number", "5000000", "self", 0us},
      {"zero", "0", std::nullopt, 0us},
      {"empty", "", std::nullopt, 0us},
      {"not a number", "5s", std::nullopt, 0us},
      {"negative", "-5", std::nullopt, 0us},
  };
  support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  auto socket = listen(path);
  ASSERT_TRUE(socket);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("NOTIFY_SOCKET", path);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    const auto notifier = sys::Notifier::fromEnvironment();
    // The notifier and the plain function must agree: 450000000 microseconds is 450 s and wanted,
    // while a refused value gives zero and is not.
    EXPECT_EQ(notifier.watchdogWanted(), c.interval.count() > 0);
    EXPECT_EQ(sys::watchdogTimeout(c.usec ? c.usec->c_str() : nullptr, c.pid ? c.pid->c_str() : nullptr, ::getpid()),
              c.interval);
  }
}

TEST_F(NotifyEnvironment, ASocketThatIsGoneIsReportedNotFatal) {
  support::TempDir dir;
  set("NOTIFY_SOCKET", (dir.path() / "gone").string());
  const auto notifier = sys::Notifier::fromEnvironment();
  // The name is well formed, so the notifier is enabled; the missing file shows only when a
  // message is sent.
  ASSERT_TRUE(notifier.enabled());
  const auto sent = notifier.ready();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "notify: no such file or directory");
}

}  // namespace
