#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// URLs as text: whether one can address a request, and how one is shown.
/// Pure: no configuration, no platform, no library beyond fmt.
namespace url {

/// The text shown in place of a secret written into a URL or a host.
inline constexpr std::string_view kMaskedSecret = "xxxxx";

/// Why `url` cannot address an HTTP request: it is not an absolute URI by
/// RFC 3986 (a fragment among what it may not have) with the scheme http or
/// https in any letter case and a non-empty host, or it holds a blank or a
/// control character. Nothing when it can. The reason reads as the tail of
/// `parse "<url>": <reason>`.
std::optional<std::string> requestUrlFault(std::string_view url);

/// Whether `text`, a URL ("scheme://user:pass@host") or a bare host
/// ("user:pass@host:port"), carries credentials before its host.
bool hasCredentials(std::string_view text);

/// Where the user information of `text`, a URL or a bare host, stands:
/// [first, second), before the '@' that closes it; nothing when there is none.
/// The host part ends at the first '/', '?' or '#', and the last '@' before
/// that closes the user information.
std::optional<std::pair<std::size_t, std::size_t>> userInfoSpan(std::string_view text);

/// `text` with each "%XX" (two hex digits) replaced by the byte it stands
/// for; a '%' not followed by two hex digits stays as written.
std::string percentDecoded(std::string_view text);

/// The secret written into `text`, the part maskCredentials hides; empty when
/// there is none.
std::string secret(std::string_view text);

/// `text`, a URL or a bare host, fit to be shown: a password written into it
/// ("user:pass@") becomes "user:xxxxx@". A lone name ("name@") is the broker's
/// token for nats:// and tls:// URLs and for a bare host, and becomes
/// "xxxxx@"; in any other URL it is a user and stays. Every other text is
/// returned unchanged.
std::string maskCredentials(std::string_view text);

}  // namespace url
