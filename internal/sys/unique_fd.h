#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sys {

/// The one owner of an open file descriptor: closed when the owner goes, or
/// earlier by `close()`, which says whether the close succeeded. -1 means
/// "owns nothing".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { (void)close(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  /// Closes the descriptor now. Returns 0, or the errno of a failed close
  /// (the descriptor is released either way, as close(2) releases it).
  int close() {
    if (fd_ < 0) return 0;
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace sys
