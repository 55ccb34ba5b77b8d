#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
      const Section top = open(*doc_.root, "");
      if (const auto nats = section(top, "nats")) {
        readText(*nats, "host", cfg.Nats.Host);
        readPort(*nats, "port", cfg.Nats.Port);
      }
      if (const auto stt = section(top, "stt_service")) {
        readText(*stt, "host", cfg.STTService.Host);
        readText(*stt, "username", cfg.STTService.Username);
      }
      if (const auto log = section(top, "log")) {
        readLevel(*log, "level", cfg.Log.Level);
      }
      if (const auto metrics = section(top, "metrics")) {
        readText(*metrics, "listen", cfg.Metrics.Listen);
      }
    }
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
  std::optional<Section> section(const Section& top, std::string_view key) {
    const DocNode* node = member(top, key);
    if (node == nullptr || isNull(*node)) return std::nullopt;
    if (node->kind != DocNode::Kind::Mapping) {
      addError(*node, fmt::format("cannot read {} as the section {}", describe(*node), key));
      return std::nullopt;
    }
    return open(static_cast<std::size_t>(node - doc_.nodes.data()), key);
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
