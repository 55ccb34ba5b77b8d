#include "internal/config/config_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/config/pem_check.h"
#include "internal/nkey/nkey.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"

namespace config {
namespace {

/// Files named by the configuration are small; a larger one is a mistake.
constexpr std::size_t kMaxNamedFileSize = 1 << 20;

/// The content of a file named by a key (a secret, a certificate).
sys::Result<std::string> readSmallFile(const std::string& path) {
  // Not blocking: a FIFO named by mistake must not hold the start up.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sys::fail(sys::systemErrnoText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return sys::fail(sys::systemErrnoText(errno));
  if (S_ISDIR(info.st_mode)) return sys::fail(sys::systemErrnoText(EISDIR));
  if (!S_ISREG(info.st_mode)) return sys::fail("not a regular file");
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::systemErrnoText(errno));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    if (content.size() > kMaxNamedFileSize) return sys::fail("larger than 1 MiB");
  }
  return content;
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

/// The line after the .creds marker line that holds `marker` ("JWT",
/// "NKEY SEED"), blanks and a CR trimmed; empty when there is none.
std::string_view blockAfter(std::string_view text, std::string_view marker) {
  std::size_t at = 0;
  bool inBlock = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (inBlock) {
      if (line.empty()) continue;
      return line.starts_with("---") ? std::string_view() : line;
    }
    inBlock = line.starts_with("---") && line.find("BEGIN") != std::string_view::npos &&
              line.find(marker) != std::string_view::npos;
  }
  return {};
}

/// A JWT's shape: three base64url parts, the first two not empty.
bool looksLikeJwt(std::string_view jwt) {
  std::size_t dots = 0;
  for (char c : jwt) {
    if (c == '.') {
      ++dots;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '=')) {
      return false;
    }
  }
  return dots == 2 && !jwt.starts_with('.') && jwt.find("..") == std::string_view::npos;
}

bool holdsCredentials(std::string_view creds) {
  return looksLikeJwt(blockAfter(creds, "JWT")) && nkey::decodeUserSeed(blockAfter(creds, "NKEY SEED")).has_value();
}

class FileReader {
 public:
  std::vector<std::string> errors;

  /// The content of the file named by `key`, read once; nullopt (an error
  /// naming both) when it cannot be read, or when no file is named.
  const std::string* read(std::string_view key, const std::string& path) {
    if (path.empty()) return nullptr;
    auto content = readSmallFile(path);
    if (!content) {
      errors.push_back(fmt::format("{} {}: {}", key, path, content.error().text));
      return nullptr;
    }
    return &(contents_[std::string(key)] = std::move(*content));
  }

  /// The secret in the file named by `key` into `out`: without one trailing
  /// LF or CRLF (editors and `echo` add one), and nothing else that a header
  /// or a handshake could take for the end of the value.
  void readSecret(std::string_view key, const std::string& path, std::string& out) {
    const std::string* content = read(key, path);
    if (content == nullptr) return;
    std::string_view secret = *content;
    if (secret.ends_with("\r\n")) {
      secret.remove_suffix(2);
    } else if (secret.ends_with('\n')) {
      secret.remove_suffix(1);
    }
    if (secret.empty()) {
      errors.push_back(fmt::format("{} {} holds no secret", key, path));
      return;
    }
    for (char c : secret) {
      if (isControl(c)) {
        errors.push_back(fmt::format("{} {} holds a control character", key, path));
        return;
      }
    }
    out = std::string(secret);
  }

  /// What was read for `key`; nullptr when nothing was.
  const std::string* content(std::string_view key) const {
    const auto found = contents_.find(std::string(key));
    return found == contents_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, std::string> contents_;
};

std::string_view pemProblem(PemVerdict verdict) {
  switch (verdict) {
    case PemVerdict::Ok:
      break;
    case PemVerdict::NoCertificate:
      return "holds no PEM certificate";
    case PemVerdict::NoKey:
      return "holds no PEM private key";
    case PemVerdict::EncryptedKey:
      return "holds an encrypted key; give it without a passphrase";
    case PemVerdict::KeyDoesNotMatch:
      return "does not belong to";
  }
  return "";
}

/// A CA file, and a certificate with its key, of one section (`nats.tls`, `stt_service`).
void judgeTls(const FileReader& files, std::vector<std::string>& errors, std::string_view section,
              const std::string& caPath, const std::string& certPath, const std::string& keyPath) {
  const std::string caKey = fmt::format("{}.ca_file", section);
  if (const std::string* ca = files.content(caKey)) {
    if (const auto verdict = checkCertificates(*ca); verdict != PemVerdict::Ok) {
      errors.push_back(fmt::format("{} {} {}", caKey, caPath, pemProblem(verdict)));
    }
  }
  const std::string certKey = fmt::format("{}.cert_file", section);
  const std::string keyKey = fmt::format("{}.key_file", section);
  const std::string* cert = files.content(certKey);
  const std::string* key = files.content(keyKey);
  if (cert == nullptr || key == nullptr) return;
  switch (const auto verdict = checkKeyPair(*cert, *key)) {
    case PemVerdict::Ok:
      break;
    case PemVerdict::NoCertificate:
      errors.push_back(fmt::format("{} {} {}", certKey, certPath, pemProblem(verdict)));
      break;
    case PemVerdict::KeyDoesNotMatch:
      errors.push_back(fmt::format("{} {} {} {} {}", keyKey, keyPath, pemProblem(verdict), certKey, certPath));
      break;
    default:
      errors.push_back(fmt::format("{} {} {}", keyKey, keyPath, pemProblem(verdict)));
      break;
  }
}

}  // namespace

std::vector<std::string> readNamedFiles(Config& cfg) {
  NatsConfig& nats = cfg.Nats;
  STTServiceConfig& stt = cfg.STTService;
  FileReader files;
  files.readSecret("nats.password_file", nats.PasswordFile, nats.Password);
  files.readSecret("nats.token_file", nats.TokenFile, nats.Token);
  files.read("nats.credentials_file", nats.CredentialsFile);
  files.readSecret("nats.nkey_seed_file", nats.NKeySeedFile, nats.NKeySeed);
  if (!nats.NKeySeed.empty() && !nkey::decodeUserSeed(nats.NKeySeed)) {
    files.errors.push_back(fmt::format("nats.nkey_seed_file {} does not hold an NKey user seed", nats.NKeySeedFile));
  }
  files.read("nats.tls.ca_file", nats.TLS.CAFile);
  files.read("nats.tls.cert_file", nats.TLS.CertFile);
  files.read("nats.tls.key_file", nats.TLS.KeyFile);
  files.readSecret("stt_service.token_file", stt.TokenFile, stt.Token);
  files.read("stt_service.ca_file", stt.CAFile);
  files.read("stt_service.cert_file", stt.CertFile);
  files.read("stt_service.key_file", stt.KeyFile);
  if (!files.errors.empty()) return std::move(files.errors);

  std::vector<std::string> errors;
  if (const std::string* creds = files.content("nats.credentials_file"); creds && !holdsCredentials(*creds)) {
    errors.push_back(
        fmt::format("nats.credentials_file {} does not hold a user JWT and an NKey user seed", nats.CredentialsFile));
  }
  judgeTls(files, errors, "nats.tls", nats.TLS.CAFile, nats.TLS.CertFile, nats.TLS.KeyFile);
  judgeTls(files, errors, "stt_service", stt.CAFile, stt.CertFile, stt.KeyFile);
  return errors;
}

}  // namespace config
