#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/config/config_files.h"
#include "internal/config/config_keys.h"
#include "internal/config/config_rules.h"
#include "internal/config/yaml_document.h"
#include "internal/config/yaml_sections.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"
#include "internal/url/url.h"

namespace config {
namespace {

constexpr std::string_view kLocalConfigFile = "config.local.yml";
constexpr std::string_view kDefaultConfigFile = "config.yml";

/// A configuration file opened for reading, with the path it was opened by.
struct ConfigFile {
  sys::UniqueFd fd;
  std::string path;
};

/// A configuration file opened for reading; `missing` says whether a failure
/// is that no file has the name (or a folder on its path is not one).
struct OpenedFile {
  sys::Result<ConfigFile> file;
  bool missing = false;
};

OpenedFile openForReading(std::string path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return {sys::fail(fmt::format("open {}: {}", path, sys::systemErrnoText(err))), err == ENOENT || err == ENOTDIR};
  }
  return {ConfigFile{std::move(fd), std::move(path)}};
}

/// Opens `cfgPath`, else config.local.yml, else config.yml. Only a file that
/// does not exist is passed over, silently: one that exists but cannot be
/// opened (no permission for this user) is the error, since another file
/// would run the agent with a configuration not meant for it. When none
/// exists, config.yml's error is reported.
sys::Result<ConfigFile> selectConfigFile(logging::Logger& logger, std::string_view cfgPath) {
  for (const std::string_view path : {cfgPath, kLocalConfigFile}) {
    auto opened = openForReading(std::string(path));
    if (opened.file) {
      logger.debug(fmt::format("Using config file: {}", path));
      return std::move(opened.file);
    }
    if (!opened.missing) return std::move(opened.file);
  }
  auto opened = openForReading(std::string(kDefaultConfigFile));
  if (opened.file) {
    logger.debug(fmt::format("Using config file: {}", kDefaultConfigFile));
  }
  return std::move(opened.file);
}

/// Decodes the document by the table of keys, collecting every type error.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : reader_(doc) {}

  sys::Result<Config> decode(std::vector<UnknownKey>* unknownKeys) {
    Config cfg;
    if (const auto top = reader_.root()) {
      sections_.emplace("", *top);
      for (const KeyRow& row : configKeys()) {
        const std::size_t dot = row.name.rfind('.');
        const Section* section = sectionFor(row.name.substr(0, dot));
        if (section != nullptr) read(*section, row.name.substr(dot + 1), row, cfg);
      }
      if (unknownKeys != nullptr) listUnknownKeys(*top, *unknownKeys);
    }
    if (!reader_.errors().empty()) return sys::fail(reader_.errors());
    std::vector<std::string> errors = checkKeyRules(cfg);
    if (errors.empty()) errors = readNamedFiles(cfg);
    if (!errors.empty()) return sys::fail(fmt::format("{}", fmt::join(errors, "; ")));
    return cfg;
  }

 private:
  /// The section an entry of `sections_` holds; nullptr when it holds none.
  static const Section* present(const std::optional<Section>& section) { return section ? &*section : nullptr; }

  /// The section named `name` (dotted, "" for the top), opened once, at its
  /// first key; nullptr when it is absent, null or not a mapping.
  const Section* sectionFor(std::string_view name) {
    if (const auto found = sections_.find(name); found != sections_.end()) {
      return present(found->second);
    }
    const std::size_t dot = name.rfind('.');
    const std::string_view parentName = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    const Section* parent = sectionFor(parentName);
    std::optional<Section> section;
    if (parent != nullptr) section = reader_.section(*parent, name.substr(parentName.empty() ? 0 : dot + 1), name);
    const auto [at, added] = sections_.emplace(std::string(name), std::move(section));
    return present(at->second);
  }

  void read(const Section& section, std::string_view key, const KeyRow& row, Config& cfg) {
    std::visit(
        [&](auto field) {
          auto& out = field.at(cfg);
          using Kind = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<Kind, TextField>) {
            reader_.readText(section, key, out);
          } else if constexpr (std::is_same_v<Kind, TextListField>) {
            reader_.readTextList(section, key, out);
          } else if constexpr (std::is_same_v<Kind, PortField>) {
            reader_.readPort(section, key, out);
          } else if constexpr (std::is_same_v<Kind, LevelField>) {
            reader_.readLevel(section, key, out);
          } else if constexpr (std::is_same_v<Kind, BoundedIntField>) {
            reader_.readBoundedInt(section, key, field.min, field.max, out);
          } else {
            static_assert(std::is_same_v<Kind, SecondsField>);
            reader_.readSeconds(section, key, out);
          }
        },
        row.field);
  }

  /// Every key that the table does not name, in the order of their lines,
  /// descending into the sections it does name. Read on a reader of its own,
  /// so that nothing here adds to the decoding's errors.
  void listUnknownKeys(const Section& top, std::vector<UnknownKey>& out) {
    SectionReader quiet(reader_.document());
    std::vector<std::pair<std::string, Section>> pending{{"", top}};
    while (!pending.empty()) {
      auto [prefix, section] = std::move(pending.back());
      pending.pop_back();
      std::vector<std::pair<std::string, Section>> nested;
      for (const KeyNode& key : quiet.keys(section)) {
        std::string name = prefix.empty() ? key.text : fmt::format("{}.{}", prefix, key.text);
        if (isKnownKey(name)) continue;
        const DocNode& value = quiet.document().nodes[key.value];
        if (isKnownSection(name)) {
          // A section that is not a mapping is the decoder's error to report.
          if (value.kind == DocNode::Kind::Mapping) {
            if (auto inner = quiet.section(section, key.text, name)) {
              nested.emplace_back(std::move(name), std::move(*inner));
            }
          }
          continue;
        }
        out.push_back({std::move(name), key.line});
      }
      for (auto& inner : nested) pending.push_back(std::move(inner));
    }
    // In line order, those of one line as found: an insertion sort, stable
    // and without the temporary buffer std::stable_sort takes (few keys).
    const auto byLine = [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; };
    for (auto it = out.begin(); it != out.end(); ++it) {
      std::rotate(std::upper_bound(out.begin(), it, *it, byLine), it, std::next(it));
    }
  }

  SectionReader reader_;
  std::map<std::string, std::optional<Section>, std::less<>> sections_;
};

}  // namespace

sys::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath,
                               std::vector<UnknownKey>* unknownKeys) {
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
      result = Decoder(*doc).decode(unknownKeys);
    }
  }

  if (const int err = file->fd.close(); err != 0) {
    logger.error(fmt::format("close {}: {}", file->path, sys::systemErrnoText(err)));
  }
  return result;
}

}  // namespace config
