#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace config {

/// Reads the files the configuration names, once its keys agree
/// (config_rules.h), and judges what they hold. Each text names the key and
/// the file, never what the file holds.
///
/// First every file is read (a secret file into its field: the password,
/// the tokens, the NKey seed); a file that cannot be read (missing, a
/// directory, not a regular file, larger than 1 MiB) is an error. A secret
/// file loses one trailing LF or CRLF; what is left must not be empty nor hold
/// any other control character (C0, DEL). An NKey seed file must hold a user
/// seed.
/// Only when every file could be read, their content is judged: a
/// credentials file must hold a user JWT and an NKey user seed in the .creds
/// layout, a CA file at least one PEM certificate, a certificate file a PEM
/// certificate, and its key file an unencrypted key that belongs to it.
///
/// Returns the errors in the order of the keys; empty when all is well.
std::vector<std::string> readNamedFiles(Config& cfg);

}  // namespace config
