#include "internal/config/url_credentials.h"

#include <optional>

namespace config {
namespace {

struct UserInfo {
  std::size_t begin;  ///< just after "://"
  std::size_t end;    ///< at the '@' that ends it
};

/// Where the credentials sit in `url`, if it has any. The host part ends at
/// the first '/', '?' or '#'; the last '@' before that ends the credentials,
/// as a password may hold an '@' of its own.
std::optional<UserInfo> findUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t begin = scheme + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserInfo{begin, begin + at};
}

}  // namespace

bool urlHasCredentials(std::string_view url) { return findUserInfo(url).has_value(); }

std::string maskUrlCredentials(std::string_view url) {
  const auto info = findUserInfo(url);
  if (!info) return std::string(url);
  const std::string_view userInfo = url.substr(info->begin, info->end - info->begin);
  std::string masked(url.substr(0, info->begin));
  if (const std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
    masked += userInfo.substr(0, colon + 1);
    masked += kMaskedSecret;
  } else if (url.starts_with("nats://") || url.starts_with("tls://")) {
    masked += kMaskedSecret;
  } else {
    masked += userInfo;
  }
  masked += url.substr(info->end);
  return masked;
}

}  // namespace config
