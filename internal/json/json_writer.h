#pragma once

#include <string>
#include <string_view>

namespace json {

/// Appends `text` as a JSON string: quotes, backslashes and control characters
/// escaped, `<` `>` `&` written \u003c \u003e \u0026, and U+2028/U+2029 written
/// \u2028/\u2029. The three bytes of a surrogate (ED A0..BF 80..BF, which is
/// how the reader keeps a surrogate escape without its partner) are written
/// as that escape, so an id goes back as the peer wrote it; a low one right
/// after a high one stays as it is, since the two escaped would read back as
/// a pair. Other bytes are copied as they are.
void appendJsonString(std::string& out, std::string_view text);

/// Appends an already validated JSON value compactly: white space outside
/// strings is dropped and the five escapes of appendJsonString are applied
/// inside strings; every other byte is kept as received (numbers are not
/// re-formatted, existing escapes stay as written).
void appendCompactRaw(std::string& out, std::string_view raw);

}  // namespace json
