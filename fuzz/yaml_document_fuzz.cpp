// parseFirstDocument on arbitrary bytes: it must neither crash nor let an
// exception out; a document it returns must be well formed (every index in
// range, a mapping's items in key-value pairs); reading the bytes through
// DescriptorBuffer must give the same result as reading them from memory; and
// resolving the merge keys of the top mapping and of each mapping in it must
// list each mapping once, the resolved one first.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/must.h"
#include "internal/config/yaml_document.h"
#include "internal/sys/unique_fd.h"
#include "internal/sys/write_all.h"

namespace {

using config::DocNode;
using config::Document;

// Scans the node table flat instead of walking down from the root. Nodes the root does not reach
// are checked too, and items that formed a cycle could not make the check loop.
void checkWellFormed(const Document& doc) {
  FUZZ_MUST(doc.root.has_value());
  FUZZ_MUST(*doc.root < doc.nodes.size());
  for (const DocNode& node : doc.nodes) {
    FUZZ_MUST(node.line >= 1);
    for (std::size_t item : node.items) FUZZ_MUST(item < doc.nodes.size());
    switch (node.kind) {
      case DocNode::Kind::Null:
        FUZZ_MUST(node.items.empty() && node.text.empty());
        break;
      case DocNode::Kind::Scalar:
        // The text is left unchecked because a scalar may be empty; its tag must still be there.
        FUZZ_MUST(node.items.empty() && !node.tag.empty());
        break;
      case DocNode::Kind::Sequence:
        FUZZ_MUST(node.text.empty());
        break;
      case DocNode::Kind::Mapping:
        // Keys sit at even positions and values at odd ones, which the target's walk over the
        // root's items relies on.
        FUZZ_MUST(node.text.empty() && node.items.size() % 2 == 0);
        break;
    }
  }
}

// `mapping` must be the index of a Mapping node: it has to come back first in the list, and every
// listed node must be a mapping.
void checkMerges(const Document& doc, std::size_t mapping) {
  const config::MergedMapping merged = config::resolveMerges(doc, mapping);
  FUZZ_MUST(!merged.mappings.empty() && merged.mappings.front() == mapping);
  std::vector<bool> listed(doc.nodes.size(), false);
  for (std::size_t index : merged.mappings) {
    // The range test comes first so that `listed` is never read out of bounds. A list of 4, 7, 4
    // would fail at its third entry, where listed[4] is already set.
    FUZZ_MUST(index < doc.nodes.size() && !listed[index]);
    FUZZ_MUST(doc.nodes[index].kind == DocNode::Kind::Mapping);
    listed[index] = true;
  }
  for (const config::MergeFault& fault : merged.faults) {
    FUZZ_MUST(fault.node < doc.nodes.size() && fault.mergeKey < doc.nodes.size());
    FUZZ_MUST(config::isMergeKey(doc.nodes[fault.mergeKey]));
    if (fault.kind == config::MergeFault::Kind::NotAMapping) {
      FUZZ_MUST(doc.nodes[fault.node].kind != DocNode::Kind::Mapping);
    } else {
      // In the other kind of fault the node is itself a merge key, and a different one from the
      // key the fault names.
      FUZZ_MUST(config::isMergeKey(doc.nodes[fault.node]) && fault.node != fault.mergeKey);
    }
  }
}

// Items are compared as indices, so two documents match only when both parses numbered their nodes
// alike.
bool sameNodes(const DocNode& a, const DocNode& b) {
  return a.kind == b.kind && a.line == b.line && a.tag == b.tag && a.text == b.text && a.items == b.items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::istringstream memory(bytes);
  const auto fromMemory = config::parseFirstDocument(memory);
  if (fromMemory) {
    checkWellFormed(*fromMemory);
    const DocNode& root = fromMemory->nodes[*fromMemory->root];
    if (root.kind == DocNode::Kind::Mapping) {
      checkMerges(*fromMemory, *fromMemory->root);
      // Starts at 1 and steps by 2 to visit values only: with four items, 1 and 3.
      for (std::size_t i = 1; i < root.items.size(); i += 2) {
        if (fromMemory->nodes[root.items[i]].kind == DocNode::Kind::Mapping) checkMerges(*fromMemory, root.items[i]);
      }
    }
  } else {
    FUZZ_MUST(!fromMemory.error().text.empty());
  }

  sys::UniqueFd fd(::memfd_create("yaml_document_fuzz", MFD_CLOEXEC));
  FUZZ_MUST(fd);
  FUZZ_MUST(sys::writeAll(fd.get(), bytes) == 0);
  // Writing left the offset at the end of the file; without the rewind the buffer would find
  // nothing to read.
  FUZZ_MUST(::lseek(fd.get(), 0, SEEK_SET) == 0);
  config::DescriptorBuffer buffer(fd.get());
  std::istream in(&buffer);
  const auto fromFile = config::parseFirstDocument(in);
  // Checked before the results are compared, so that a failed read is not mistaken for a parsing
  // difference.
  FUZZ_MUST(buffer.readError() == 0);

  FUZZ_MUST(fromFile.has_value() == fromMemory.has_value());
  if (!fromFile) {
    FUZZ_MUST(fromFile.error().text == fromMemory.error().text);
    return 0;
  }
  FUZZ_MUST(fromFile->root == fromMemory->root);
  // Equal sizes let the loop below index both tables with one bound.
  FUZZ_MUST(fromFile->nodes.size() == fromMemory->nodes.size());
  for (std::size_t i = 0; i < fromFile->nodes.size(); ++i) {
    FUZZ_MUST(sameNodes(fromFile->nodes[i], fromMemory->nodes[i]));
  }
  return 0;
}
