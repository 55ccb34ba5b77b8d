#pragma once

#include <string>
#include <string_view>

namespace sys {

/// The system's own text for an errno value, as the C library writes it:
/// "No such file or directory".
std::string systemErrnoText(int errnum);

/// The same text with its first letter in lower case, the form that error
/// texts built as "verb path: reason" use: "no such file or directory".
std::string lowerErrnoText(int errnum);

/// "<verb> <path>: <reason>", the error text of a failed call on a file:
/// "open /var/lib/agent/a.json.tmp: no space left on device".
std::string pathErrorText(std::string_view verb, std::string_view path, int errnum);

/// The error text of a failed system call that names both the reason and the
/// errno symbol, for failures an operator must be able to search for:
/// "timerfd_create: too many open files (EMFILE)".
std::string callErrorText(std::string_view call, int errnum);

}  // namespace sys
