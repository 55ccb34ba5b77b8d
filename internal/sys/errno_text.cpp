/*
 * Builds the error texts: both composed forms take their reason from lowerErrnoText, which adapts
 * the system's text.
 */
#include "internal/sys/errno_text.h"

#include <string.h>

#include <system_error>

namespace sys {

std::string systemErrnoText(int errnum) { return std::generic_category().message(errnum); }

std::string lowerErrnoText(int errnum) {
  std::string text = systemErrnoText(errnum);
  // Only an ASCII capital changes, whatever the locale; an empty text stays empty.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string pathErrorText(std::string_view verb, std::string_view path, int errnum) {
  std::string text(verb);
  text += ' ';
  text += path;
  text += ": ";
  text += lowerErrnoText(errnum);
  return text;
}

std::string callErrorText(std::string_view call, int errnum) {
  // Null for a number without a known symbol; the parenthesis is then left out.
  const char* name = strerrorname_np(errnum);
  std::string text(call);
  text += ": ";
  text += lowerErrnoText(errnum);
  if (name != nullptr) {
    text += " (";
    text += name;
    text += ')';
  }
  return text;
}

}  // namespace sys
