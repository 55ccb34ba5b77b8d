#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "cmd/agent/signals.h"

namespace support {

/// A stop queue that tests fill by hand instead of with a real signal.
class StopPipe final : public agent::StopQueue {
 public:
  StopPipe() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~StopPipe() override { ::close(fd_); }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;

  /// Puts a stop entry in, as a signal would.
  void push() {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  int fd() const override { return fd_; }
  std::optional<int> take() override {
    std::uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) != sizeof count) return std::nullopt;
    return 15;
  }

 private:
  int fd_;
};

}  // namespace support
