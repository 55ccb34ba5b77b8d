#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <utility>

#include "internal/config/yaml_document.h"
#include "internal/config/yaml_numbers.h"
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
      if (const DocNode* nats = section(root, "nats")) {
        readText(*nats, "nats", "host", cfg.Nats.Host);
        readPort(*nats, "nats", "port", cfg.Nats.Port);
      }
      if (const DocNode* stt = section(root, "stt_service")) {
        readText(*stt, "stt_service", "host", cfg.STTService.Host);
        readText(*stt, "stt_service", "username", cfg.STTService.Username);
      }
    }
    if (!errors_.empty()) return sys::fail(errors_);
    return cfg;
  }

 private:
  static bool isNull(const DocNode& node) {
    return node.kind == DocNode::Kind::Null || (node.kind == DocNode::Kind::Scalar && node.tag == kNullTag);
  }

  static std::string describe(const DocNode& node) {
    switch (node.kind) {
      case DocNode::Kind::Mapping:
        return "a mapping";
      case DocNode::Kind::Sequence:
        return "a sequence";
      default:
        return fmt::format("\"{}\"", node.text);
    }
  }

  void addError(const DocNode& node, std::string_view text) {
    if (!errors_.empty()) errors_ += "; ";
    errors_ += fmt::format("line {}: {}", node.line, text);
  }

  /// The value under `key` in `map`, matched exactly; nullptr when the key
  /// is absent. A key given twice is an error, as either value would be a guess.
  const DocNode* member(const DocNode& map, std::string_view where, std::string_view key) {
    const DocNode* found = nullptr;
    const DocNode* foundKey = nullptr;
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
      const DocNode& k = doc_.nodes[map.items[i]];
      if (k.kind != DocNode::Kind::Scalar || k.text != key) continue;
      if (found != nullptr) {
        addError(k, fmt::format("{}{}{} is given twice (first at line {})", where, where.empty() ? "" : ".", key,
                                foundKey->line));
        continue;
      }
      foundKey = &k;
      found = &doc_.nodes[map.items[i + 1]];
    }
    return found;
  }

  /// The mapping under `key`, or nullptr when it is absent, null or not a mapping.
  const DocNode* section(const DocNode& root, std::string_view key) {
    const DocNode* node = member(root, "", key);
    if (node == nullptr || isNull(*node)) return nullptr;
    if (node->kind != DocNode::Kind::Mapping) {
      addError(*node, fmt::format("cannot read {} as the section {}", describe(*node), key));
      return nullptr;
    }
    return node;
  }

  void readText(const DocNode& map, std::string_view where, std::string_view key, std::string& out) {
    const DocNode* node = member(map, where, key);
    if (node == nullptr || isNull(*node)) return;
    if (node->kind != DocNode::Kind::Scalar) {
      addError(*node, fmt::format("cannot read {} as text for {}.{}", describe(*node), where, key));
      return;
    }
    out = node->text;
  }

  void readPort(const DocNode& map, std::string_view where, std::string_view key, std::int32_t& out) {
    const DocNode* node = member(map, where, key);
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

  const Document& doc_;
  std::string errors_;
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
