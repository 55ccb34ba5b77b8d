// parseInteger and parseFloat on arbitrary text: they must not crash (UBSan
// watches the arithmetic), no text is both an integer and a float form, and
// every value they give survives being written back in each form: a sign in
// front negates it, and the other bases and a fraction give it again.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/must.h"
#include "internal/config/yaml_numbers.h"

namespace {

using config::Int32Form;
using config::parseFloat;
using config::parseInteger;

bool isValue(const Int32Form& form, std::int64_t want) { return form && *form && **form == want; }

/// "1234" as "1_2_3_4".
std::string withUnderscores(std::string_view digits) {
  std::string out;
  for (char c : digits) {
    if (!out.empty()) out.push_back('_');
    out.push_back(c);
  }
  return out;
}

/// Every way of writing `value` that the readers promise to take back.
void checkWrittenBack(std::int32_t value) {
  const std::int64_t v = value;
  const std::uint64_t magnitude = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  const std::string sign = v < 0 ? "-" : "";
  FUZZ_MUST(isValue(parseInteger(fmt::format("{}", v)), v));
  FUZZ_MUST(isValue(parseInteger(fmt::format("{}0x{:x}", sign, magnitude)), v));
  FUZZ_MUST(isValue(parseInteger(fmt::format("{}0b{:b}", sign, magnitude)), v));
  FUZZ_MUST(isValue(parseInteger(fmt::format("{}0{:o}", sign, magnitude)), v));
  FUZZ_MUST(isValue(parseInteger(sign + withUnderscores(fmt::format("{}", magnitude))), v));
  FUZZ_MUST(isValue(parseFloat(fmt::format("{}.5", v)), v));
  FUZZ_MUST(isValue(parseFloat(fmt::format("{}{}.9e0", sign, magnitude)), v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Int32Form integer = parseInteger(text);
  const Int32Form floating = parseFloat(text);
  FUZZ_MUST(!(integer && floating));

  if (integer && *integer) checkWrittenBack(**integer);
  if (floating && *floating) checkWrittenBack(**floating);

  // A sign in front of an unsigned form negates it, or keeps it out of range.
  if (integer && !text.empty() && text.front() != '+' && text.front() != '-') {
    const Int32Form negated = parseInteger("-" + std::string(text));
    FUZZ_MUST(negated.has_value());
    if (*integer) {
      FUZZ_MUST(isValue(negated, -static_cast<std::int64_t>(**integer)));
    } else {
      FUZZ_MUST(!*negated || **negated == INT32_MIN);
    }
    FUZZ_MUST(parseInteger("+" + std::string(text)) == integer);
  }
  return 0;
}
