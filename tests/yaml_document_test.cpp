#include "internal/config/yaml_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/unique_fd.h"
#include "internal/sys/write_all.h"

namespace {

using config::DocNode;
using config::Document;

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

/// A node written back in flow style: `~` for null, 'text' for a quoted or
/// block scalar, `!!int 5` for a tagged one. Cut off below `depth`, since a
/// document may refer to itself.
std::string render(const Document& doc, std::size_t index, int depth = 8) {
  if (depth == 0) return "...";
  const DocNode& node = doc.nodes.at(index);
  std::string out;
  switch (node.kind) {
    case DocNode::Kind::Null:
      return "~";
    case DocNode::Kind::Scalar:
      if (node.tag == config::kPlainTag) return node.text;
      if (node.tag == config::kQuotedTag) return "'" + node.text + "'";
      if (node.tag.starts_with(kYamlTagPrefix)) return "!!" + node.tag.substr(kYamlTagPrefix.size()) + " " + node.text;
      return node.tag + " " + node.text;
    case DocNode::Kind::Sequence:
      out = "[";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(doc, node.items[i], depth - 1);
      }
      return out + "]";
    case DocNode::Kind::Mapping:
      out = "{";
      for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
        if (i > 0) out += ", ";
        out += render(doc, node.items[i], depth - 1) + ": " + render(doc, node.items[i + 1], depth - 1);
      }
      return out + "}";
  }
  return "?";
}

sys::Result<Document> parseText(const std::string& yaml) {
  std::istringstream in(yaml);
  return config::parseFirstDocument(in);
}

/// The value under the plain key `key` of the mapping at `map`.
std::size_t valueOf(const Document& doc, std::size_t map, std::string_view key) {
  const DocNode& node = doc.nodes.at(map);
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    if (doc.nodes.at(node.items[i]).text == key) return node.items[i + 1];
  }
  ADD_FAILURE() << "no key " << key;
  return map;
}

enum class Match { Exact, Prefix };

struct DocumentCase {
  const char* name;
  std::string yaml;
  std::string want;        ///< the document rendered, when `error` is empty
  std::string error = {};  ///< the expected error text, or its start
  Match match = Match::Exact;
};

TEST(YamlDocumentTest, ReadsTheFirstDocumentOnly) {
  const std::vector<DocumentCase> cases = {
      {"mapping of mappings", "nats:\n  host: h\n  port: 7\n", "{nats: {host: h, port: 7}}"},
      {"sequences, block and flow", "- a\n- [b, c]\n- {d: e}\n", "[a, [b, c], {d: e}]"},
      {"null forms", "a: ~\nb: null\nc:\nd: !!null x\n", "{a: ~, b: ~, c: ~, d: !!null x}"},
      {"tags as the parser reports them", "a: 'q'\nb: \"d\"\nc: |\n  block\nd: !!int 5\ne: !local x\nf: plain\n",
       "{a: 'q', b: 'd', c: 'block\n', d: !!int 5, e: !local x, f: plain}"},
      {"null document", "~\n", "~"},
      {"document of just a start marker", "---\n", "~"},
      {"document that is a scalar", "just text\n", "just text"},
      {"aliases resolve to their anchors", "base: &b\n  host: h\nnats: *b\n", "{base: {host: h}, nats: {host: h}}"},
      {"later documents are never read", "nats:\n  port: 1\n---\n: : [ }\n\t- x\n\"open", "{nats: {port: 1}}"},
      {"nothing after an end marker is read", "nats:\n  port: 1\n...\n]]] {\n", "{nats: {port: 1}}"},
      {"empty document", "", "", "EOF"},
      {"only comments and blank lines", "# settings\n\n   # none yet\n", "", "EOF"},
      {"malformed YAML names its line", "nats:\n  host: a\n   port: 1\n", "", "line 3: ", Match::Prefix},
      {"unclosed flow sequence names its line", "nats:\n  host: [a\n", "", "line ", Match::Prefix},
      {"alias to an unknown anchor", "nats: *nowhere\n", "", "line 1: ", Match::Prefix},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseText(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().text;
      ASSERT_TRUE(doc->root.has_value());
      EXPECT_EQ(render(*doc, *doc->root), c.want);
    } else if (doc.has_value()) {
      ADD_FAILURE() << "parsed although \"" << c.error << "\" was expected";
    } else if (c.match == Match::Exact) {
      EXPECT_EQ(doc.error().text, c.error);
    } else {
      EXPECT_TRUE(doc.error().text.starts_with(c.error)) << doc.error().text;
    }
  }
}

TEST(YamlDocumentTest, NodesCarryTheirOneBasedLines) {
  auto doc = parseText("# comment\na:\n  b: 1\n\nc: [x,\n  y]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  const std::size_t root = *doc->root;
  const std::size_t a = valueOf(*doc, root, "a");
  const std::size_t c = valueOf(*doc, root, "c");
  EXPECT_EQ(doc->nodes[root].line, 2);
  EXPECT_EQ(doc->nodes[a].line, 3);
  EXPECT_EQ(doc->nodes[valueOf(*doc, a, "b")].line, 3);
  EXPECT_EQ(doc->nodes[c].line, 5);
  ASSERT_EQ(doc->nodes[c].items.size(), 2u);
  EXPECT_EQ(doc->nodes[doc->nodes[c].items[0]].line, 5);
  EXPECT_EQ(doc->nodes[doc->nodes[c].items[1]].line, 6);
}

TEST(YamlDocumentTest, AnAliasIsItsAnchorsNodeNotACopy) {
  auto doc = parseText("base: &b {host: h, port: 1}\nnats: *b\nlist: [*b, *b, *b]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  const std::size_t root = *doc->root;
  const std::size_t base = valueOf(*doc, root, "base");
  EXPECT_EQ(valueOf(*doc, root, "nats"), base);
  EXPECT_EQ(doc->nodes[valueOf(*doc, root, "list")].items, (std::vector<std::size_t>{base, base, base}));
  // root, 3 keys, base with 4 scalars, the list: nothing copied
  EXPECT_EQ(doc->nodes.size(), 1u + 3u + 5u + 1u);
}

TEST(YamlDocumentTest, AnAliasInsideItsOwnAnchorMakesACycle) {
  // The parser knows an anchor as soon as its node starts, so a node can hold
  // itself: readers of a Document must not assume a tree.
  auto doc = parseText("a: &a {b: *a}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  const std::size_t a = valueOf(*doc, *doc->root, "a");
  EXPECT_EQ(valueOf(*doc, a, "b"), a);
}

TEST(YamlDocumentTest, OnlyAPlainOrMergeTaggedDoubleAngleIsTheMergeKey) {
  auto doc = parseText("<<: a\n!!merge <<: b\n\"<<\": c\n'<<': d\n!!str <<: e\n<<<: f\n? <<\n: g\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  std::string merged;
  const DocNode& root = doc->nodes[*doc->root];
  for (std::size_t i = 0; i + 1 < root.items.size(); i += 2) {
    if (config::isMergeKey(doc->nodes[root.items[i]])) merged += doc->nodes[root.items[i + 1]].text;
  }
  EXPECT_EQ(merged, "abg");
}

/// The keys of each mapping that resolveMerges lists, "|" between mappings,
/// and its faults as "line: kind".
std::string describeMerges(const Document& doc, const config::MergedMapping& merged) {
  std::string out;
  for (std::size_t mapping : merged.mappings) {
    if (!out.empty()) out += " | ";
    const DocNode& node = doc.nodes.at(mapping);
    EXPECT_EQ(node.kind, DocNode::Kind::Mapping);
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      if (i > 0) out += " ";
      out += doc.nodes.at(node.items[i]).text;
    }
  }
  for (const config::MergeFault& fault : merged.faults) {
    out += "; line " + std::to_string(doc.nodes.at(fault.mergeKey).line);
    if (fault.kind == config::MergeFault::Kind::NotAMapping) {
      out += ": value at line " + std::to_string(doc.nodes.at(fault.node).line) + " not a mapping";
    } else {
      out += ": merge key twice, first at line " + std::to_string(doc.nodes.at(fault.node).line);
    }
  }
  return out;
}

TEST(YamlDocumentTest, ResolveMergesListsMappingsInLookupOrder) {
  struct MergeCase {
    const char* name;
    std::string yaml;  ///< resolved at its key `m`
    std::string want;
  };
  const std::vector<MergeCase> cases = {
      {"no merge key", "m: {x: 1}\n", "x"},
      {"single mapping", "a: &a {a1: 1}\nm: {<<: *a, x: 1}\n", "<< x | a1"},
      {"sequence in the order written", "a: &a {a1: 1}\nb: &b {b1: 1}\nm: {<<: [*b, *a]}\n", "<< | b1 | a1"},
      {"what a merged mapping merges comes next", "c: &c {c1: 1}\na: &a {<<: *c}\nb: &b {b1: 1}\nm: {<<: [*a, *b]}\n",
       "<< | << | c1 | b1"},
      {"a mapping reached twice is listed where first reached",
       "c: &c {c1: 1}\na: &a {<<: *c}\nb: &b {<<: *c}\nm: {<<: [*a, *b, *c]}\n", "<< | << | c1 | <<"},
      {"a mapping merging itself", "m: &m {x: 1, <<: *m}\n", "x <<"},
      {"mappings merging each other", "m: &m {x: 1, <<: {y: 1, <<: *m}}\n", "x << | y <<"},
      {"faults, with the rest still merged", "a: &a {a1: 1}\nm:\n  <<:\n    - 5\n    - *a\n    - [x]\n",
       "<< | a1; line 3: value at line 4 not a mapping; line 3: value at line 6 not a mapping"},
      {"null to merge", "m: {<<: ~}\n", "<<; line 1: value at line 1 not a mapping"},
      {"merge key twice", "m:\n  <<: {a: 1}\n  <<: {b: 1}\n", "<< << | a; line 3: merge key twice, first at line 2"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseText(c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    const std::size_t m = valueOf(*doc, *doc->root, "m");
    EXPECT_EQ(describeMerges(*doc, config::resolveMerges(*doc, m)), c.want);
  }
}

/// An anonymous file holding `content`, read from its start.
sys::UniqueFd memoryFile(std::string_view content) {
  sys::UniqueFd fd(::memfd_create("yaml_document_test", MFD_CLOEXEC));
  EXPECT_TRUE(fd) << errno;
  EXPECT_EQ(sys::writeAll(fd.get(), content), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

TEST(YamlDocumentTest, DescriptorBufferFeedsADocumentLargerThanOneBlock) {
  std::string yaml;
  for (int i = 0; i < 2000; ++i) yaml += "key" + std::to_string(i) + ": value" + std::to_string(i) + "\n";
  ASSERT_GT(yaml.size(), 3 * 4096u);
  sys::UniqueFd fd = memoryFile(yaml);

  config::DescriptorBuffer buffer(fd.get());
  std::istream in(&buffer);
  auto doc = config::parseFirstDocument(in);

  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  EXPECT_EQ(buffer.readError(), 0);
  const DocNode& root = doc->nodes[*doc->root];
  ASSERT_EQ(root.items.size(), 4000u);
  EXPECT_EQ(doc->nodes[root.items[3999]].text, "value1999");
}

TEST(YamlDocumentTest, DescriptorBufferReadsNoBlockBeyondTheFirstDocument) {
  for (std::string_view end : {"...\n", "---\nnext: document\n"}) {
    SCOPED_TRACE(end);
    sys::UniqueFd fd = memoryFile("nats:\n  port: 1\n" + std::string(end) + std::string(1 << 20, '#') + "\n");

    config::DescriptorBuffer buffer(fd.get());
    std::istream in(&buffer);
    auto doc = config::parseFirstDocument(in);

    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    EXPECT_EQ(render(*doc, *doc->root), "{nats: {port: 1}}");
    EXPECT_LE(::lseek(fd.get(), 0, SEEK_CUR), 4096);
  }
}

TEST(YamlDocumentTest, DescriptorBufferRemembersTheReadError) {
  sys::UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir) << errno;

  config::DescriptorBuffer buffer(dir.get());
  std::istream in(&buffer);
  auto doc = config::parseFirstDocument(in);

  // The parser sees only an end of input; the buffer knows why.
  EXPECT_FALSE(doc.has_value());
  EXPECT_EQ(buffer.readError(), EISDIR);
}

}  // namespace
