#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
  /// Resets the next connection whose request starts with `requestStart`
  /// (such as "POST /transcribe ") once `afterBytes` of it have been relayed:
  /// the client sees its connection reset in the middle of sending, the
  /// target a request that breaks off.
  void resetNext(std::string requestStart, std::size_t afterBytes);
  /// How many connections resetNext() has reset so far.
  std::size_t resets() const;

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
  mutable std::mutex mutex_;  ///< guards connections_ and the resets
  std::vector<std::thread> connections_;
  std::optional<std::pair<std::string, std::size_t>> resetNext_;
  std::size_t resets_ = 0;
};

}  // namespace support
