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

/// Parses the first document of `in`; later documents are never scanned.
/// Fails with "EOF" when `in` holds no document, and with the parser's text,
/// prefixed by "line N: " where it names a place, when the YAML is malformed.
sys::Result<Document> parseFirstDocument(std::istream& in);

}  // namespace config
