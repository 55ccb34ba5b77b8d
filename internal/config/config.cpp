#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/emitterstyle.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {
namespace {

constexpr std::string_view kLocalConfigFile = "config.local.yml";
constexpr std::string_view kDefaultConfigFile = "config.yml";

std::string errnoText(int err) { return std::generic_category().message(err); }

/// A configuration file opened for reading, with the path it was opened by.
struct ConfigFile {
  int fd = -1;
  std::string path;
};

sys::Result<ConfigFile> openForReading(std::string path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return sys::fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  return ConfigFile{fd, std::move(path)};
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

/// Feeds the YAML parser from a descriptor on demand, so nothing is read
/// beyond what the first document needs. Remembers the first read error,
/// which the parser itself would only see as the end of the input.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

  int readError() const { return readError_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (readError_ != 0) return traits_type::eof();
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      readError_ = errno;
      return traits_type::eof();
    }
    if (n == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int readError_ = 0;
  std::array<char, 4096> buffer_{};
};

// Tags as yaml-cpp reports them: "?" for a plain scalar without a tag, "!"
// for a quoted or block scalar without a tag.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kQuotedTag = "!";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

/// One node of the first document, as far as decoding needs it.
struct DocNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  int line = 0;  ///< 1-based
  std::string tag;
  std::string text;                ///< a scalar's value as written
  std::vector<std::size_t> items;  ///< a sequence's items; a mapping's keys and values, alternating
};

/// The first document of a file; `root` is empty when the file holds none.
struct Document {
  std::vector<DocNode> nodes;
  std::optional<std::size_t> root;
};

/// Builds a `Document` from parser events. Throws `RootComplete` as soon as
/// the root node is finished, which stops the parser before it scans past
/// the first document (after a `...` it would otherwise look at what follows).
class DocumentBuilder : public YAML::EventHandler {
 public:
  struct RootComplete {};

  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(makeNode(DocNode::Kind::Null, mark), anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The parser has already rejected aliases to unknown anchors.
    attach(anchors_.at(anchor));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(makeNode(DocNode::Kind::Scalar, mark, tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(makeNode(DocNode::Kind::Sequence, mark, tag), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(makeNode(DocNode::Kind::Mapping, mark, tag), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  static DocNode makeNode(DocNode::Kind kind, const YAML::Mark& mark, std::string tag = {}, std::string text = {}) {
    DocNode node;
    node.kind = kind;
    node.line = mark.line + 1;
    node.tag = std::move(tag);
    node.text = std::move(text);
    return node;
  }
  std::size_t store(DocNode node, YAML::anchor_t anchor) {
    doc_.nodes.push_back(std::move(node));
    std::size_t index = doc_.nodes.size() - 1;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    return index;
  }
  void attach(std::size_t index) {
    if (open_.empty()) {
      doc_.root = index;
      throw RootComplete{};
    }
    doc_.nodes[open_.back()].items.push_back(index);
  }
  void add(DocNode node, YAML::anchor_t anchor) { attach(store(std::move(node), anchor)); }
  void open(DocNode node, YAML::anchor_t anchor) {
    std::size_t index = store(std::move(node), anchor);
    if (!open_.empty()) doc_.nodes[open_.back()].items.push_back(index);
    open_.push_back(index);
  }
  void close() {
    std::size_t index = open_.back();
    open_.pop_back();
    if (open_.empty()) {
      doc_.root = index;
      throw RootComplete{};
    }
  }

  Document& doc_;
  std::vector<std::size_t> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
};

/// Parses the first document of `in`; later documents are never scanned.
sys::Result<Document> parseFirstDocument(std::istream& in) {
  Document doc;
  try {
    YAML::Parser parser(in);
    DocumentBuilder builder(doc);
    if (!parser.HandleNextDocument(builder)) return sys::fail("EOF");
  } catch (const DocumentBuilder::RootComplete&) {
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return sys::fail(e.msg);
    return sys::fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return sys::fail(e.what());
  }
  return doc;
}

enum class NumberError { NotANumber, OutOfRange };

/// Reads YAML 1.1 integer forms: an optional sign, then 0x hexadecimal,
/// 0b binary, 0-prefixed octal or decimal digits, underscores ignored after
/// the first digit. Returns nullopt when `text` is none of these.
std::optional<std::expected<std::int32_t, NumberError>> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;

  unsigned base = 10;
  if (text.size() > 1 && text[0] == '0') {
    if (text[1] == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else if (text[1] == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }

  // Anything past 2^31 is out of range whatever the sign; stop growing there.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    anyDigit = true;
    value = std::min(value * base + digit, kLimit + 1);
  }
  if (!anyDigit) return std::nullopt;

  if (negative ? value > kLimit : value >= kLimit) return std::unexpected(NumberError::OutOfRange);
  std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(signedValue);
}

/// Reads a YAML 1.1 float (digits with a decimal point, optional exponent,
/// underscores ignored, or .inf/.nan) cut to its whole part. Returns nullopt
/// when `text` is not such a number.
std::optional<std::expected<std::int32_t, NumberError>> parseFloat(std::string_view text) {
  std::string cleaned;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    if (rest.front() == '-') cleaned.push_back('-');
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return std::unexpected(NumberError::OutOfRange);
  if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") return std::unexpected(NumberError::NotANumber);

  // mantissa: digits and underscores with exactly one point and a digit somewhere
  bool point = false;
  bool digit = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '_') {
      if (!digit) return std::nullopt;  // a number starts with a digit or the point
      continue;
    }
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      break;
    }
    cleaned.push_back(c);
  }
  if (!point || !digit) return std::nullopt;

  bool negativeExponent = false;
  if (i < rest.size()) {
    if (rest[i] != 'e' && rest[i] != 'E') return std::nullopt;
    cleaned.push_back('e');
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negativeExponent = rest[i] == '-';
      cleaned.push_back(rest[i]);
      ++i;
    }
    if (i == rest.size()) return std::nullopt;
    for (; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      cleaned.push_back(rest[i]);
    }
  }

  double value = 0;
  auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero, or too large for any integer.
    if (negativeExponent) return 0;
    return std::unexpected(NumberError::OutOfRange);
  }
  if (ec != std::errc{} || end != cleaned.data() + cleaned.size()) return std::nullopt;
  double whole = std::trunc(value);
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return std::unexpected(NumberError::OutOfRange);
  return static_cast<std::int32_t>(whole);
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
    DescriptorBuffer buffer(file->fd);
    std::istream in(&buffer);
    auto doc = parseFirstDocument(in);
    if (buffer.readError() != 0) {
      result = sys::fail(fmt::format("read {}: {}", file->path, errnoText(buffer.readError())));
    } else if (!doc) {
      result = std::unexpected(doc.error());
    } else {
      result = Decoder(*doc).decode();
    }
  }

  if (::close(file->fd) != 0) {
    logger.error(fmt::format("close {}: {}", file->path, errnoText(errno)));
  }
  return result;
}

}  // namespace config
