#pragma once

#include <string>

namespace sys {

/// The system's own text for an errno value, as the C library writes it:
/// "No such file or directory".
std::string systemErrnoText(int errnum);

/// The same text with its first letter in lower case, the form that error
/// texts built as "verb path: reason" use: "no such file or directory".
std::string lowerErrnoText(int errnum);

}  // namespace sys
