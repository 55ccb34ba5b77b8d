#include "internal/url/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/text/ascii.h"

namespace url {
namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

/// Why `text`, a part of a URI called `part`, holds a character the part
/// does not allow: anything but unreserved characters, sub-delimiters,
/// `extra` and "%" followed by two hex digits. Nothing when it holds none.
std::optional<std::string> partFault(std::string_view text, std::string_view extra, std::string_view part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
        i += 2;
        continue;
      }
      return fmt::format("invalid percent-encoding {:?} in {}", text.substr(i, 3), part);
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return fmt::format("invalid character {:?} in {}", text.substr(i, 1), part);
  }
  return std::nullopt;
}

/// A decimal octet of an IPv4 address: 0 to 255, no leading zero.
bool isDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || !std::ranges::all_of(s, isDigit)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isIPv4Address(std::string_view s) {
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || !isDecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
  }
  return isDecOctet(s);
}

/// Counts the 16-bit pieces of `groups`, h16 pieces separated by ":", the last
/// of which may be an IPv4 address (two pieces) when `ipv4Last`. Returns -1
/// when `groups` is not such a list; 0 when it is empty.
int ipv6Pieces(std::string_view groups, bool ipv4Last) {
  if (groups.empty()) return 0;
  int pieces = 0;
  for (;;) {
    const std::size_t colon = groups.find(':');
    const std::string_view group = groups.substr(0, colon);
    if (colon == std::string_view::npos && ipv4Last && group.find('.') != std::string_view::npos) {
      return isIPv4Address(group) ? pieces + 2 : -1;
    }
    if (group.empty() || group.size() > 4 || !std::ranges::all_of(group, isHexDigit)) return -1;
    ++pieces;
    if (colon == std::string_view::npos) return pieces;
    groups.remove_prefix(colon + 1);
  }
}

/// RFC 3986's IPv6address: eight pieces, or fewer with one "::" standing for
/// the missing ones; the last two may be written as an IPv4 address.
bool isIPv6Address(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return ipv6Pieces(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const int before = ipv6Pieces(s.substr(0, gap), false);
  const int after = ipv6Pieces(s.substr(gap + 2), true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

/// RFC 3986's IPvFuture: "v", hex digits, ".", then unreserved characters,
/// sub-delimiters and ":".
bool isIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 1 || !std::ranges::all_of(s.substr(1, dot - 1), isHexDigit)) return false;
  const std::string_view rest = s.substr(dot + 1);
  return !rest.empty() &&
         std::ranges::all_of(rest, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

/// Why `authority` is not `[ userinfo "@" ] host [ ":" port ]` with a
/// non-empty host; nothing when it is.
std::optional<std::string> authorityFault(std::string_view authority) {
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (auto fault = partFault(authority.substr(0, at), ":", "user information")) return fault;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    const std::string_view after = close == std::string_view::npos ? "" : authority.substr(close + 1);
    if (close == std::string_view::npos || (!after.empty() && after[0] != ':')) {
      return fmt::format("invalid IP literal {:?}", authority);
    }
    const std::string_view literal = authority.substr(1, close - 1);
    if (!isIPv6Address(literal) && !isIPvFuture(literal)) {
      return fmt::format("invalid IP literal {:?}", authority.substr(0, close + 1));
    }
    port = after.empty() ? after : after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return "no Host in request URL";
    if (auto fault = partFault(host, "", "host")) return fault;
    port = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
  }
  if (!std::ranges::all_of(port, isDigit)) return fmt::format("invalid port {:?}", port);
  return std::nullopt;
}

/// The user information of `text`, a URL or a bare host: [begin, end), the
/// end at the '@' that closes it. The host part ends at the first '/', '?' or
/// '#'; the last '@' before that ends the user information, as a password may
/// hold an '@' of its own.
struct UserInfo {
  std::size_t begin;
  std::size_t end;
  /// A lone name in it is a secret (a broker's token), not a user.
  bool loneNameIsSecret;
};

std::optional<UserInfo> findUserInfo(std::string_view text) {
  std::size_t begin = 0;
  bool loneNameIsSecret = true;
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    begin = scheme + 3;
    loneNameIsSecret = text.starts_with("nats://") || text.starts_with("tls://");
  } else if (std::ranges::any_of(text, [](unsigned char c) { return c == ' ' || isControl(c); })) {
    return std::nullopt;  // neither a URL nor a host
  }
  std::size_t end = text.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserInfo{begin, begin + at, loneNameIsSecret};
}

/// Where the secret stands in `text`: [begin, end), empty when there is none.
std::pair<std::size_t, std::size_t> findSecret(std::string_view text) {
  const auto info = findUserInfo(text);
  if (!info) return {0, 0};
  const std::string_view userInfo = text.substr(info->begin, info->end - info->begin);
  if (const std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
    return {info->begin + colon + 1, info->end};
  }
  if (info->loneNameIsSecret) return {info->begin, info->end};
  return {0, 0};
}

}  // namespace

std::optional<std::string> requestUrlFault(std::string_view url) {
  for (unsigned char c : url) {
    if (c == ' ') return "invalid character \" \" in URL";
    if (isControl(c)) return "invalid control character in URL";
  }
  const std::size_t colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  auto isSchemeChar = [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; };
  if (colon == std::string_view::npos || scheme.empty() || !isAlpha(scheme[0]) ||
      !std::ranges::all_of(scheme, isSchemeChar)) {
    return "missing protocol scheme";
  }
  if (!text::equalsIgnoringCase(scheme, "http") && !text::equalsIgnoringCase(scheme, "https")) {
    return fmt::format("unsupported protocol scheme {:?}", scheme);
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "no Host in request URL";
  rest.remove_prefix(2);

  const std::size_t authorityEnd = rest.find_first_of("/?#");
  if (auto fault = authorityFault(rest.substr(0, authorityEnd))) return fault;
  rest = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  const std::size_t pathEnd = rest.find_first_of("?#");
  if (auto fault = partFault(rest.substr(0, pathEnd), ":@/", "path")) return fault;
  rest = pathEnd == std::string_view::npos ? "" : rest.substr(pathEnd);
  if (rest.starts_with('?')) {
    const std::size_t queryEnd = rest.find('#');
    if (auto fault =
            partFault(rest.substr(1, queryEnd == std::string_view::npos ? queryEnd : queryEnd - 1), ":@/?", "query")) {
      return fault;
    }
    rest = queryEnd == std::string_view::npos ? "" : rest.substr(queryEnd);
  }
  // An absolute URI has no fragment, and a request never carries one: the
  // part after the base URL would be taken for it and every request would
  // reach the base's path.
  if (rest.starts_with('#')) return "fragment in request URL";
  return std::nullopt;
}

bool hasCredentials(std::string_view text) { return findUserInfo(text).has_value(); }

std::optional<std::pair<std::size_t, std::size_t>> userInfoSpan(std::string_view text) {
  const auto info = findUserInfo(text);
  if (!info) return std::nullopt;
  return std::pair{info->begin, info->end};
}

std::string percentDecoded(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string secret(std::string_view text) {
  const auto [begin, end] = findSecret(text);
  return std::string(text.substr(begin, end - begin));
}

std::string maskCredentials(std::string_view text) {
  const auto [begin, end] = findSecret(text);
  if (begin == end) return std::string(text);
  std::string masked(text.substr(0, begin));
  masked += kMaskedSecret;
  masked += text.substr(end);
  return masked;
}

}  // namespace url
