#pragma once

#include <string>
#include <string_view>

namespace config {

/// The text shown in place of a secret written into a URL.
inline constexpr std::string_view kMaskedSecret = "xxxxx";

/// Whether `url` carries credentials before its host ("scheme://user:pass@host").
bool urlHasCredentials(std::string_view url);

/// The secret written into `url`, the part maskUrlCredentials hides; empty
/// when there is none.
std::string urlSecret(std::string_view url);

/// `url` fit to be shown: a password written into it ("user:pass@") becomes
/// "user:xxxxx@". For nats:// and tls:// URLs a lone name ("token@") is the
/// broker's token and becomes "xxxxx@"; elsewhere a lone name is a user and
/// stays. Any other text is returned unchanged.
std::string maskUrlCredentials(std::string_view url);

}  // namespace config
