// The URL checks on arbitrary bytes: a URL that passes addresses an http or
// https host and has no fragment, blank or control character, and stays good
// with a path appended; masking hides exactly the secret, says the same
// about credentials, and is idempotent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/must.h"
#include "internal/text/ascii.h"
#include "internal/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (!url::requestUrlFault(input)) {
    FUZZ_MUST(input.find('#') == std::string_view::npos);
    for (unsigned char c : input) FUZZ_MUST(c > 0x20 && c != 0x7f);
    const std::size_t colon = input.find("://");
    FUZZ_MUST(colon != std::string_view::npos);
    const std::string_view scheme = input.substr(0, colon);
    FUZZ_MUST(text::equalsIgnoringCase(scheme, "http") || text::equalsIgnoringCase(scheme, "https"));
    FUZZ_MUST(colon + 3 < input.size());
    if (input.find('?') == std::string_view::npos) {
      FUZZ_MUST(!url::requestUrlFault(std::string(input) + "/poll_all"));
    }
  }

  const std::string secret = url::secret(input);
  const std::string shown = url::maskCredentials(input);
  if (secret.empty()) {
    FUZZ_MUST(shown == input);
  } else {
    FUZZ_MUST(url::hasCredentials(input));
    FUZZ_MUST(shown.size() == input.size() - secret.size() + url::kMaskedSecret.size());
    FUZZ_MUST(url::secret(shown) == url::kMaskedSecret);
  }
  FUZZ_MUST(url::hasCredentials(shown) == url::hasCredentials(input));
  FUZZ_MUST(url::maskCredentials(shown) == shown);
  return 0;
}
