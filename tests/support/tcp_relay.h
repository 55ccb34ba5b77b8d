#pragma once

#include <mutex>
#include <thread>
#include <vector>

namespace support {

/// A TCP port on 127.0.0.1 that relays each connection to another local port
/// while it is open, and refuses connections while it is closed: a peer that
/// goes down and comes back on the same address.
class TcpRelay {
 public:
  /// Takes a free port for itself; starts closed.
  explicit TcpRelay(int targetPort);
  /// Closes the port and ends every relayed connection.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  /// Starts accepting; throws when the port cannot be bound.
  void open();
  /// Stops accepting, so that new connections are refused. On return the
  /// port is closed; connections already relayed go on. Open and close may
  /// be called from any thread.
  void close();

 private:
  void acceptLoop(int listenFd, int wakeFd);
  void pump(int clientFd);

  int port_;
  int target_;
  std::mutex stateMutex_;  ///< guards the listening state below
  int listenFd_ = -1;
  int acceptWake_ = -1;  ///< tells the accept loop to end
  int stopFd_ = -1;      ///< tells every relayed connection to end
  std::thread acceptor_;
  std::mutex mutex_;  ///< guards connections_
  std::vector<std::thread> connections_;
};

}  // namespace support
