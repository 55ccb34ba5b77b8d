#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

/// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();

/// A real nats-server on 127.0.0.1, started by the constructor and stopped by
/// the destructor. Throws when the server cannot be started, so a test that
/// needs it fails loudly instead of skipping.
class NatsServer {
 public:
  /// Starts on `port`, or on a free port when it is 0.
  explicit NatsServer(int port = 0);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  /// Kills the server (as a crash would) and waits for it to go.
  void stop();
  /// Starts it again on the same port and waits until it accepts connections.
  void start();
  /// The same, with `extraArgs` added to the server's command line (such as
  /// "--user", "a", "--pass", "b"); they hold for this start only.
  void start(const std::vector<std::string>& extraArgs);

  int port() const { return port_; }
  std::string url() const;

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace support
