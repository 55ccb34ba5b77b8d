#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/sys/errno_text.h"

namespace sys {

/// Why the process can open no descriptor now, in the agent's words ("no
/// descriptor left: too many open files (EMFILE)", or ENFILE for the whole
/// system); empty when it can. Libraries that fail for want of a descriptor
/// often name only their own reason ("No server available", "Couldn't
/// connect to server"): this is asked right after such a failure.
inline std::string descriptorShortage() {
  const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return {};
  }
  if (errno != EMFILE && errno != ENFILE) return {};
  return callErrorText("no descriptor left", errno);
}

/// The same for an errno a library kept: the text when it is EMFILE or
/// ENFILE, empty otherwise.
inline std::string descriptorShortage(int errnum) {
  if (errnum != EMFILE && errnum != ENFILE) return {};
  return callErrorText("no descriptor left", errnum);
}

}  // namespace sys
