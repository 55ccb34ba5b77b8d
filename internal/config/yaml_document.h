#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/error.h"

namespace config {

// Tags as yaml-cpp reports them: "?" for a plain scalar without a tag, "!"
// for a quoted or block scalar without a tag.
inline constexpr std::string_view kPlainTag = "?";
inline constexpr std::string_view kQuotedTag = "!";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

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
/// An alias is the index of its anchor's node, so a node reached through
/// several aliases is stored once.
struct Document {
  std::vector<DocNode> nodes;
  std::optional<std::size_t> root;
};

/// Feeds the YAML parser from a descriptor on demand, so nothing is read
/// beyond what the first document needs. Remembers the first read error,
/// which the parser itself would only see as the end of the input. Does not
/// own the descriptor.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

  /// The errno of the first failed read, or 0.
  int readError() const { return readError_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int readError_ = 0;
  std::array<char, 4096> buffer_{};
};

/// Whether `key` is YAML 1.1's merge key: a plain `<<`, or `<<` tagged !!merge.
/// A quoted "<<" is an ordinary key.
bool isMergeKey(const DocNode& key);

/// A merge key that cannot be applied.
struct MergeFault {
  enum class Kind {
    NotAMapping,  ///< its value, or an item of its sequence, is not a mapping
    KeyTwice,     ///< it is the second `<<` of its mapping
  };
  Kind kind;
  std::size_t mergeKey;  ///< the `<<` at fault
  std::size_t node;      ///< NotAMapping: the value or item that is not a mapping; KeyTwice: the first `<<`
};

/// A mapping with what it takes in through merge keys.
struct MergedMapping {
  /// Where to look a key up, in this order: the mapping itself, then each
  /// mapping its `<<` names, in the order written, each followed by what it
  /// merges in turn. A key's value is the first one found, so the mapping's
  /// own keys win, and of two merged mappings the earlier one wins.
  std::vector<std::size_t> mappings;
  std::vector<MergeFault> faults;
};

/// Resolves the merge keys of the mapping at `mapping` (which must be a
/// mapping), through every mapping it merges. Each node is taken up once,
/// however many aliases name it, even from inside itself: a mapping is listed
/// only where it is first reached (which changes no lookup), a sequence of
/// mappings is expanded once, a value that cannot be merged is reported once.
/// So the work and the faults stay linear in the size of the document, and
/// the walk keeps its own stack, however long the chain of merges.
MergedMapping resolveMerges(const Document& doc, std::size_t mapping);

/// Parses the first document of `in`; later documents are never scanned.
/// Fails with "EOF" when `in` holds no document, and with the parser's text,
/// prefixed by "line N: " where it names a place, when the YAML is malformed.
sys::Result<Document> parseFirstDocument(std::istream& in);

}  // namespace config
