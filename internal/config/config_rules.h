#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace config {

/// The rules between keys, checked before any file they name is read: at
/// most one way of authenticating to the broker (a user, credentials in a
/// server URL, a token, a credentials file or an NKey seed file), a token or
/// a password given once (inline or as a file), a password only with a user,
/// a client certificate only with its key and a key only with its
/// certificate, and only nats:// or tls:// URLs in nats.servers. Returns one
/// text per broken rule, naming the keys (a URL masked), in that order;
/// empty when all hold.
std::vector<std::string> checkKeyRules(const Config& cfg);

}  // namespace config
