#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/yaml_document.h"
#include "internal/log/logger.h"

namespace config {

/// A mapping being read, with the mappings it merges; `where` names it in
/// errors ("" for the top level).
struct Section {
  std::string where;
  std::vector<std::size_t> mappings;  ///< in the order keys are looked up
};

/// A key of a mapping, by its place in the document.
struct KeyNode {
  std::string text;  ///< the key as written; a key that is not a scalar is described ("a mapping")
  int line = 0;
  std::size_t value = 0;  ///< the node of its value
};

/// Reads values out of a parsed document by the key that names them and
/// collects every error, each naming its line, in the order met. A missing
/// key or a null value leaves the destination as it was.
class SectionReader {
 public:
  explicit SectionReader(const Document& doc) : doc_(doc) {}

  const Document& document() const { return doc_; }

  /// The errors so far, joined by "; "; empty when there are none.
  const std::string& errors() const { return errors_; }

  /// The document's root as the top-level section, or nullopt when the
  /// document is empty or null; a root of any other kind is an error.
  std::optional<Section> root();

  /// The value under `key` in `section`, matched exactly: from the mapping
  /// itself, else from the first merged mapping that has it; nullptr when no
  /// mapping has the key. A key given twice in one mapping is an error, as
  /// either value would be a guess.
  const DocNode* member(const Section& section, std::string_view key);

  /// The mapping under `key`, named `where` in errors, or nullopt when it is
  /// absent, null or not a mapping (an error).
  std::optional<Section> section(const Section& top, std::string_view key, std::string_view where);

  /// Any scalar, as written; a mapping or a sequence is an error.
  void readText(const Section& section, std::string_view key, std::string& out);
  /// A sequence of texts; a single text is not taken for a list of one.
  void readTextList(const Section& section, std::string_view key, std::vector<std::string>& out);
  /// A plain YAML 1.1 integer or float (cut to its whole part) within 32 bits.
  void readPort(const Section& section, std::string_view key, std::int32_t& out);
  /// debug, info, warn or error.
  void readLevel(const Section& section, std::string_view key, logging::Level& out);
  /// A plain decimal integer from `min` to `max`.
  void readBoundedInt(const Section& section, std::string_view key, int min, int max, int& out);
  /// A plain decimal whole number of seconds from 0 up.
  void readSeconds(const Section& section, std::string_view key, std::chrono::seconds& out);

  /// The keys of `section`'s own mapping and of every mapping it merges, merge
  /// keys left out, in document order of the mappings as looked up.
  std::vector<KeyNode> keys(const Section& section) const;

  static bool isNull(const DocNode& node);
  static std::string describe(const DocNode& node);

 private:
  void addError(const DocNode& node, std::string_view text);
  void addGivenTwice(const DocNode& second, std::string_view where, std::string_view key, const DocNode& first);
  Section open(std::size_t mapping, std::string where);
  /// The scalar under `key` as a plain decimal number, or nullopt (an error
  /// naming the line and `expected`) when it is anything else.
  std::optional<std::int64_t> plainDecimal(const Section& section, std::string_view key, std::string_view expected,
                                           const DocNode*& node);

  const Document& doc_;
  std::string errors_;
};

}  // namespace config
