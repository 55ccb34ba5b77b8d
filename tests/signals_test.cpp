// The real signal queue: a SIGHUP wakes the waits without reading as a stop,
// and a stop behind it is still served first.
#include "cmd/agent/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

namespace {

bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0;
}

TEST(SignalQueue, SighupIsAReloadRequestAndNoStop) {
  auto queue = agent::initializeInterruptSignal();
  ASSERT_TRUE(queue) << queue.error().text;
  agent::SignalQueue& sig = **queue;

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(readable(sig.fd()));
  EXPECT_FALSE(agent::stopPending(sig)) << "a poll cycle would take SIGHUP for a stop";
  EXPECT_EQ(sig.take(), std::nullopt);
  EXPECT_TRUE(sig.takeReload());
  EXPECT_FALSE(sig.takeReload()) << "one request, served once";

  // Both at once: the stop is served; the reload does not matter any more.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(readable(sig.fd()));
  EXPECT_TRUE(agent::stopPending(sig));
  EXPECT_EQ(sig.take(), SIGTERM);
  EXPECT_FALSE(agent::stopPending(sig));
}

}  // namespace
