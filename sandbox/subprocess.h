#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/sys/error.h"

namespace sandbox {

/// How a child process ended, with what it wrote.
struct ProcessResult {
  int exitCode = -1;   ///< the exit status, or -1 when a signal ended it
  std::string output;  ///< everything written on standard output
  std::string errors;  ///< everything written on standard error
};

/// Runs `argv[0]` (looked up in PATH when it holds no slash) with the argument
/// vector `argv`, no shell involved, standard input from /dev/null, and waits
/// for it. The child is killed when it outlives `limit` or when `cancel`
/// becomes true. Returns an error when the program cannot be found or started,
/// was killed for either reason, or when the waiting fails; an exit status
/// other than 0 is not an error but part of the result.
sys::Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                      const std::atomic<bool>& cancel);

}  // namespace sandbox
