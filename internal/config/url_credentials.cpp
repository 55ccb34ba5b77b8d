#include "internal/config/url_credentials.h"

#include <optional>
#include <utility>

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

/// Where the secret stands in `url`: [begin, end), empty when there is none.
std::pair<std::size_t, std::size_t> findSecret(std::string_view url) {
  const auto info = findUserInfo(url);
  if (!info) return {0, 0};
  const std::string_view userInfo = url.substr(info->begin, info->end - info->begin);
  if (const std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
    return {info->begin + colon + 1, info->end};
  }
  if (url.starts_with("nats://") || url.starts_with("tls://")) return {info->begin, info->end};
  return {0, 0};
}

}  // namespace

bool urlHasCredentials(std::string_view url) { return findUserInfo(url).has_value(); }

std::string urlSecret(std::string_view url) {
  const auto [begin, end] = findSecret(url);
  return std::string(url.substr(begin, end - begin));
}

std::string maskUrlCredentials(std::string_view url) {
  const auto [begin, end] = findSecret(url);
  if (begin == end) return std::string(url);
  std::string masked(url.substr(0, begin));
  masked += kMaskedSecret;
  masked += url.substr(end);
  return masked;
}

}  // namespace config
