#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/url_credentials.h"
#include "internal/config/yaml_document.h"
#include "internal/config/yaml_numbers.h"
#include "internal/nkey/nkey.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"

namespace config {
namespace {

constexpr std::string_view kLocalConfigFile = "config.local.yml";
constexpr std::string_view kDefaultConfigFile = "config.yml";

/// A configuration file opened for reading, with the path it was opened by.
struct ConfigFile {
  sys::UniqueFd fd;
  std::string path;
};

sys::Result<ConfigFile> openForReading(std::string path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return sys::fail(fmt::format("open {}: {}", path, sys::systemErrnoText(errno)));
  }
  return ConfigFile{std::move(fd), std::move(path)};
}

/// Opens `cfgPath`, else config.local.yml, else config.yml. Only the last
/// failure is reported: the first two files are optional.
sys::Result<ConfigFile> selectConfigFile(logging::Logger& logger, std::string_view cfgPath) {
  if (auto file = openForReading(std::string(cfgPath))) {
    logger.debug(fmt::format("Using config file: {}", cfgPath));
    return file;
  }
  if (auto file = openForReading(std::string(kLocalConfigFile))) {
    logger.debug(fmt::format("Using config file: {}", kLocalConfigFile));
    return file;
  }
  auto file = openForReading(std::string(kDefaultConfigFile));
  if (file) {
    logger.debug(fmt::format("Using config file: {}", kDefaultConfigFile));
  }
  return file;
}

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

bool hasBrokerScheme(std::string_view url) {
  for (std::string_view scheme : {"nats://", "tls://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

/// Decodes the document into a `Config`, collecting every type error.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  sys::Result<Config> decode() {
    Config cfg;
    if (!doc_.root) return cfg;
    const DocNode& root = doc_.nodes[*doc_.root];
    if (isNull(root)) return cfg;
    if (root.kind != DocNode::Kind::Mapping) {
      addError(root, fmt::format("cannot read {} as the configuration", describe(root)));
    } else {
      const Section top = open(*doc_.root, "");
      if (const auto nats = section(top, "nats")) {
        readText(*nats, "host", cfg.Nats.Host);
        readPort(*nats, "port", cfg.Nats.Port);
        readNatsConnection(*nats, cfg.Nats);
      }
      if (const auto stt = section(top, "stt_service")) {
        readText(*stt, "host", cfg.STTService.Host);
        readText(*stt, "username", cfg.STTService.Username);
        readSttConnection(*stt, cfg.STTService);
        readSttJobs(*stt, cfg.STTService);
      }
      if (const auto log = section(top, "log")) {
        readLevel(*log, "level", cfg.Log.Level);
      }
      if (const auto metrics = section(top, "metrics")) {
        readText(*metrics, "listen", cfg.Metrics.Listen);
      }
    }
    if (!errors_.empty()) return sys::fail(errors_);
    checkConnectionRules(cfg);
    if (!errors_.empty()) return sys::fail(errors_);
    return cfg;
  }

 private:
  /// A mapping being read, with the mappings it merges; `where` names it in
  /// errors ("" for the top level).
  struct Section {
    std::string_view where;
    std::vector<std::size_t> mappings;  ///< in the order keys are looked up
  };

  static bool isNull(const DocNode& node) {
    return node.kind == DocNode::Kind::Null || (node.kind == DocNode::Kind::Scalar && node.tag == kNullTag);
  }

  static std::string describe(const DocNode& node) {
    switch (node.kind) {
      case DocNode::Kind::Mapping:
        return "a mapping";
      case DocNode::Kind::Sequence:
        return "a sequence";
      case DocNode::Kind::Null:
        return "null";
      default:
        return fmt::format("\"{}\"", node.text);
    }
  }

  void addError(const DocNode& node, std::string_view text) {
    if (!errors_.empty()) errors_ += "; ";
    errors_ += fmt::format("line {}: {}", node.line, text);
  }

  void addGivenTwice(const DocNode& second, std::string_view where, std::string_view key, const DocNode& first) {
    addError(second,
             fmt::format("{}{}{} is given twice (first at line {})", where, where.empty() ? "" : ".", key, first.line));
  }

  /// The mapping at `mapping` with its merge keys applied; a merge key that
  /// cannot be applied is an error.
  Section open(std::size_t mapping, std::string_view where) {
    MergedMapping merged = resolveMerges(doc_, mapping);
    for (const MergeFault& fault : merged.faults) {
      const DocNode& key = doc_.nodes[fault.mergeKey];
      const DocNode& node = doc_.nodes[fault.node];
      switch (fault.kind) {
        case MergeFault::Kind::NotAMapping:
          // A value left empty takes its place from what follows it: name the `<<` instead.
          addError(node.kind == DocNode::Kind::Null ? key : node,
                   fmt::format("cannot read {} as a mapping to merge into {}", describe(node),
                               where.empty() ? "the configuration" : where));
          break;
        case MergeFault::Kind::KeyTwice:
          addGivenTwice(key, where, key.text, node);
          break;
      }
    }
    return {where, std::move(merged.mappings)};
  }

  /// The value under `key` in `section`, matched exactly: from the mapping
  /// itself, else from the first merged mapping that has it; nullptr when no
  /// mapping has the key. A key given twice in one mapping is an error, as
  /// either value would be a guess.
  const DocNode* member(const Section& section, std::string_view key) {
    for (std::size_t mapping : section.mappings) {
      const DocNode& map = doc_.nodes[mapping];
      const DocNode* found = nullptr;
      const DocNode* foundKey = nullptr;
      for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
        const DocNode& k = doc_.nodes[map.items[i]];
        if (k.kind != DocNode::Kind::Scalar || k.text != key) continue;
        if (found != nullptr) {
          addGivenTwice(k, section.where, key, *foundKey);
          continue;
        }
        foundKey = &k;
        found = &doc_.nodes[map.items[i + 1]];
      }
      if (found != nullptr) return found;
    }
    return nullptr;
  }

  /// The mapping under `key`, or nullopt when it is absent, null or not a mapping.
  std::optional<Section> section(const Section& top, std::string_view key) { return section(top, key, key); }

  /// The same for a nested section, named `where` in errors.
  std::optional<Section> section(const Section& top, std::string_view key, std::string_view where) {
    const DocNode* node = member(top, key);
    if (node == nullptr || isNull(*node)) return std::nullopt;
    if (node->kind != DocNode::Kind::Mapping) {
      addError(*node, fmt::format("cannot read {} as the section {}", describe(*node), where));
      return std::nullopt;
    }
    return open(static_cast<std::size_t>(node - doc_.nodes.data()), where);
  }

  void readText(const Section& section, std::string_view key, std::string& out) {
    const DocNode* node = member(section, key);
    if (node == nullptr || isNull(*node)) return;
    if (node->kind != DocNode::Kind::Scalar) {
      addError(*node, fmt::format("cannot read {} as text for {}.{}", describe(*node), section.where, key));
      return;
    }
    out = node->text;
  }

  void readLevel(const Section& section, std::string_view key, logging::Level& out) {
    const DocNode* node = member(section, key);
    if (node == nullptr || isNull(*node)) return;
    if (node->kind == DocNode::Kind::Scalar) {
      if (const auto level = logging::parseLevel(node->text)) {
        out = *level;
        return;
      }
    }
    addError(*node,
             fmt::format("cannot read {} as {}.{} (debug, info, warn or error)", describe(*node), section.where, key));
  }

  void readPort(const Section& section, std::string_view key, std::int32_t& out) {
    const std::string_view where = section.where;
    const DocNode* node = member(section, key);
    if (node == nullptr || isNull(*node)) return;
    if (node->kind != DocNode::Kind::Scalar) {
      addError(*node, fmt::format("cannot read {} as an integer for {}.{}", describe(*node), where, key));
      return;
    }
    if (node->tag != kPlainTag && node->tag != kIntTag && node->tag != kFloatTag) {
      std::string_view how = node->tag == kQuotedTag ? "quoted" : "tagged";
      addError(*node, fmt::format("cannot read {} {} as an integer for {}.{}", how, describe(*node), where, key));
      return;
    }
    auto number = parseInteger(node->text);
    if (!number) number = parseFloat(node->text);
    if (!number || (!*number && number->error() == NumberError::NotANumber)) {
      addError(*node, fmt::format("cannot read {} as an integer for {}.{}", describe(*node), where, key));
      return;
    }
    if (!*number) {
      addError(*node, fmt::format("{} is outside the 32-bit range of {}.{}", node->text, where, key));
      return;
    }
    out = **number;
  }

  /// The keys that say how the broker is reached, kept as written until
  /// the rules between them are checked.
  struct NatsConnectionKeys {
    std::string passwordFile;
    std::string tokenFile;
  };
  struct SttConnectionKeys {
    std::string tokenFile;
  };

  void readNatsConnection(const Section& nats, NatsConfig& out) {
    readTextList(nats, "servers", out.Servers);
    readText(nats, "user", out.User);
    readText(nats, "password", out.Password);
    readText(nats, "password_file", natsKeys_.passwordFile);
    readText(nats, "token", out.Token);
    readText(nats, "token_file", natsKeys_.tokenFile);
    readText(nats, "credentials_file", out.CredentialsFile);
    readText(nats, "nkey_seed_file", out.NKeySeedFile);
    if (const auto tls = section(nats, "tls", "nats.tls")) {
      readText(*tls, "ca_file", out.TLS.CAFile);
      readText(*tls, "cert_file", out.TLS.CertFile);
      readText(*tls, "key_file", out.TLS.KeyFile);
    }
  }

  void readSttConnection(const Section& stt, STTServiceConfig& out) {
    readText(stt, "ca_file", out.CAFile);
    readText(stt, "cert_file", out.CertFile);
    readText(stt, "key_file", out.KeyFile);
    readText(stt, "token_file", sttKeys_.tokenFile);
  }

  void readSttJobs(const Section& stt, STTServiceConfig& out) {
    readBoundedInteger(stt, "max_jobs", 1, 64, out.MaxJobs);
    int stuckAfter = 0;
    if (readBoundedInteger(stt, "stuck_after", 0, std::numeric_limits<std::int32_t>::max(), stuckAfter)) {
      out.StuckAfter = std::chrono::seconds(stuckAfter);
    }
  }

  /// A plain integer from `min` to `max`; a float, a quoted number or one
  /// out of bounds is an error. True when `out` was set.
  bool readBoundedInteger(const Section& section, std::string_view key, int min, int max, int& out) {
    const std::string_view where = section.where;
    const DocNode* node = member(section, key);
    if (node == nullptr || isNull(*node)) return false;
    const bool plain = node->kind == DocNode::Kind::Scalar && (node->tag == kPlainTag || node->tag == kIntTag);
    const auto number = plain ? parseInteger(node->text) : std::nullopt;
    if (!number || (!*number && number->error() == NumberError::NotANumber)) {
      addError(*node, fmt::format("cannot read {} as an integer for {}.{}", describe(*node), where, key));
      return false;
    }
    if (!*number || **number < min || **number > max) {
      const std::string upper = max == std::numeric_limits<std::int32_t>::max() ? " up" : fmt::format(" to {}", max);
      addError(*node, fmt::format("{}.{} is {}, not an integer from {}{}", where, key, node->text, min, upper));
      return false;
    }
    out = **number;
    return true;
  }

  /// A sequence of texts; a single text is not taken for a list of one.
  void readTextList(const Section& section, std::string_view key, std::vector<std::string>& out) {
    const DocNode* node = member(section, key);
    if (node == nullptr || isNull(*node)) return;
    if (node->kind != DocNode::Kind::Sequence) {
      addError(*node, fmt::format("cannot read {} as a list for {}.{}", describe(*node), section.where, key));
      return;
    }
    for (std::size_t item : node->items) {
      const DocNode& entry = doc_.nodes[item];
      if (entry.kind != DocNode::Kind::Scalar || isNull(entry)) {
        addError(entry, fmt::format("cannot read {} as text in {}.{}", describe(entry), section.where, key));
        continue;
      }
      out.push_back(entry.text);
    }
  }

  void addRuleError(std::string_view text) {
    if (!errors_.empty()) errors_ += "; ";
    errors_ += text;
  }

  /// The whole content of the file named by `key`, or an error naming both.
  std::optional<std::string> readNamedFile(std::string_view key, const std::string& path) {
    auto content = readSmallFile(path);
    if (!content) {
      addRuleError(fmt::format("{} {}: {}", key, path, content.error().text));
      return std::nullopt;
    }
    return std::move(*content);
  }

  /// Reads the secret in the file named by `key` into `out`, without one
  /// trailing line feed (editors and `echo` add one).
  void readSecretFile(std::string_view key, const std::string& path, std::string& out) {
    if (path.empty()) return;
    auto content = readNamedFile(key, path);
    if (!content) return;
    if (content->ends_with('\n')) content->pop_back();
    if (content->empty()) {
      addRuleError(fmt::format("{} {} holds no secret", key, path));
      return;
    }
    out = std::move(*content);
  }

  /// Only checks that the file can be read; its user reads it again.
  void checkReadable(std::string_view key, const std::string& path) {
    if (!path.empty()) readNamedFile(key, path);
  }

  void checkClientCertificate(std::string_view section, const std::string& cert, const std::string& key) {
    if (!cert.empty() && key.empty()) {
      addRuleError(fmt::format("{0}.cert_file is given without {0}.key_file", section));
    } else if (cert.empty() && !key.empty()) {
      addRuleError(fmt::format("{0}.key_file is given without {0}.cert_file", section));
    }
  }

  void checkConnectionRules(Config& cfg) {
    NatsConfig& nats = cfg.Nats;
    bool urlCredentials = false;
    for (const std::string& server : nats.Servers) {
      if (!hasBrokerScheme(server)) {
        addRuleError(
            fmt::format("nats.servers entry \"{}\" is not a nats:// or tls:// URL", maskUrlCredentials(server)));
      } else if (urlHasCredentials(server)) {
        urlCredentials = true;
      }
    }

    std::vector<std::string_view> methods;
    if (!nats.User.empty()) methods.push_back("nats.user");
    if (urlCredentials) methods.push_back("credentials in nats.servers");
    const bool tokenInline = !nats.Token.empty();
    if (tokenInline && !natsKeys_.tokenFile.empty()) {
      addRuleError("nats.token and nats.token_file are both given");
    }
    if (tokenInline || !natsKeys_.tokenFile.empty()) methods.push_back(tokenInline ? "nats.token" : "nats.token_file");
    if (!nats.CredentialsFile.empty()) methods.push_back("nats.credentials_file");
    if (!nats.NKeySeedFile.empty()) methods.push_back("nats.nkey_seed_file");
    if (methods.size() > 1) {
      std::string names;
      for (std::string_view name : methods) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      addRuleError(fmt::format("only one way of authenticating to NATS may be given: {}", names));
    }

    const bool passwordInline = !nats.Password.empty();
    if (passwordInline && !natsKeys_.passwordFile.empty()) {
      addRuleError("nats.password and nats.password_file are both given");
    } else if ((passwordInline || !natsKeys_.passwordFile.empty()) && nats.User.empty()) {
      addRuleError(
          fmt::format("{} is given without nats.user", passwordInline ? "nats.password" : "nats.password_file"));
    }
    checkClientCertificate("nats.tls", nats.TLS.CertFile, nats.TLS.KeyFile);
    checkClientCertificate("stt_service", cfg.STTService.CertFile, cfg.STTService.KeyFile);
    if (!errors_.empty()) return;

    readSecretFile("nats.password_file", natsKeys_.passwordFile, nats.Password);
    readSecretFile("nats.token_file", natsKeys_.tokenFile, nats.Token);
    checkReadable("nats.credentials_file", nats.CredentialsFile);
    readSecretFile("nats.nkey_seed_file", nats.NKeySeedFile, nats.NKeySeed);
    if (!nats.NKeySeed.empty() && !nkey::decodeUserSeed(nats.NKeySeed)) {
      addRuleError(fmt::format("nats.nkey_seed_file {} does not hold an NKey user seed", nats.NKeySeedFile));
    }
    checkReadable("nats.tls.ca_file", nats.TLS.CAFile);
    checkReadable("nats.tls.cert_file", nats.TLS.CertFile);
    checkReadable("nats.tls.key_file", nats.TLS.KeyFile);
    readSecretFile("stt_service.token_file", sttKeys_.tokenFile, cfg.STTService.Token);
    checkReadable("stt_service.ca_file", cfg.STTService.CAFile);
    checkReadable("stt_service.cert_file", cfg.STTService.CertFile);
    checkReadable("stt_service.key_file", cfg.STTService.KeyFile);
  }

  const Document& doc_;
  std::string errors_;
  NatsConnectionKeys natsKeys_;
  SttConnectionKeys sttKeys_;
};

}  // namespace

sys::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath) {
  auto file = selectConfigFile(logger, cfgPath);
  if (!file) return std::unexpected(file.error());

  sys::Result<Config> result;
  {
    DescriptorBuffer buffer(file->fd.get());
    std::istream in(&buffer);
    auto doc = parseFirstDocument(in);
    if (buffer.readError() != 0) {
      result = sys::fail(fmt::format("read {}: {}", file->path, sys::systemErrnoText(buffer.readError())));
    } else if (!doc) {
      result = std::unexpected(doc.error());
    } else {
      result = Decoder(*doc).decode();
    }
  }

  if (const int err = file->fd.close(); err != 0) {
    logger.error(fmt::format("close {}: {}", file->path, sys::systemErrnoText(err)));
  }
  return result;
}

}  // namespace config
