// decodeTaskReply on arbitrary bytes: it must not crash, and a reply it
// accepts must be a JSON array whose first element is the status it reports
// (an integer, or null for 0), with a second element whenever that status is 1.
// What it refuses for a wrong type must be JSON, and what it refuses for its
// syntax must not be.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/agent/core_records.h"
#include "fuzz/json_events.h"
#include "fuzz/must.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto decoded = agent::decodeTaskReply(reply);
  const auto whole = fuzz::readJson(reply);
  if (!decoded) {
    // A wrong type is only reported in a whole document, a syntax error only
    // where there is none.
    const std::string_view error = decoded.error().text;
    if (error.starts_with("json: cannot unmarshal ")) FUZZ_MUST(whole.has_value());
    if (error.starts_with("invalid JSON at offset ")) FUZZ_MUST(!whole.has_value());
    FUZZ_MUST(!error.empty());
    return 0;
  }

  FUZZ_MUST(whole.has_value());
  FUZZ_MUST(whole->rootKind == '[');
  FUZZ_MUST(whole->rootChildren >= 1);
  if (whole->firstChildNull) {
    FUZZ_MUST(decoded->Status == 0);
  } else {
    FUZZ_MUST(whole->firstChildInt.has_value());
    FUZZ_MUST(decoded->Status == *whole->firstChildInt);
  }
  if (decoded->Status == 1) {
    FUZZ_MUST(whole->rootChildren >= 2);
  } else {
    // Only a status of 1 lets the task be decoded.
    FUZZ_MUST(decoded->Data.Id == 0 && decoded->Data.Filename.empty());
  }
  return 0;
}
