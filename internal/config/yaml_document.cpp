#include "internal/config/yaml_document.h"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/emitterstyle.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {
namespace {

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

}  // namespace

DescriptorBuffer::int_type DescriptorBuffer::underflow() {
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

bool isMergeKey(const DocNode& key) {
  return key.kind == DocNode::Kind::Scalar && key.text == "<<" && (key.tag == kPlainTag || key.tag == kMergeTag);
}

MergedMapping resolveMerges(const Document& doc, std::size_t mapping) {
  MergedMapping merged;
  std::vector<bool> expanded(doc.nodes.size(), false);
  std::vector<bool> reported(doc.nodes.size(), false);
  // Mappings still to visit, the next one on top: pushing what a mapping
  // merges in reverse visits it in the order written, and before the
  // mappings that follow the one that merges it.
  std::vector<std::size_t> pending{mapping};
  std::vector<std::size_t> sources;
  auto take = [&](std::size_t mergeKey, std::size_t source) {
    if (doc.nodes[source].kind == DocNode::Kind::Mapping) {
      if (!expanded[source]) sources.push_back(source);
    } else if (!reported[source]) {
      reported[source] = true;
      merged.faults.push_back({MergeFault::Kind::NotAMapping, mergeKey, source});
    }
  };
  while (!pending.empty()) {
    const std::size_t index = pending.back();
    pending.pop_back();
    if (expanded[index]) continue;
    expanded[index] = true;
    merged.mappings.push_back(index);

    sources.clear();
    std::optional<std::size_t> firstMergeKey;
    const DocNode& node = doc.nodes[index];
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const std::size_t key = node.items[i];
      if (!isMergeKey(doc.nodes[key])) continue;
      if (firstMergeKey) {
        merged.faults.push_back({MergeFault::Kind::KeyTwice, key, *firstMergeKey});
        continue;
      }
      firstMergeKey = key;
      const std::size_t value = node.items[i + 1];
      if (doc.nodes[value].kind != DocNode::Kind::Sequence) {
        take(key, value);
      } else if (!expanded[value]) {
        expanded[value] = true;
        for (std::size_t item : doc.nodes[value].items) take(key, item);
      }
    }
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) pending.push_back(*it);
  }
  return merged;
}

sys::Result<Document> parseFirstDocument(std::istream& in) {
  Document doc;
  try {
    YAML::Parser parser(in);
    DocumentBuilder builder(doc);
    if (!parser.HandleNextDocument(builder)) return sys::fail("EOF");
  } catch (const DocumentBuilder::RootComplete&) {  // NOLINT(bugprone-empty-catch): the first document is whole.
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return sys::fail(e.msg);
    return sys::fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return sys::fail(e.what());
  }
  return doc;
}

}  // namespace config
