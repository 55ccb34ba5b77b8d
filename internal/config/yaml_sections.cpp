#include "internal/config/yaml_sections.h"

#include <fmt/format.h>

#include <utility>

#include "internal/config/yaml_numbers.h"

namespace config {

bool SectionReader::isNull(const DocNode& node) {
  return node.kind == DocNode::Kind::Null || (node.kind == DocNode::Kind::Scalar && node.tag == kNullTag);
}

std::string SectionReader::describe(const DocNode& node) {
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

void SectionReader::addError(const DocNode& node, std::string_view text) {
  if (!errors_.empty()) errors_ += "; ";
  errors_ += fmt::format("line {}: {}", node.line, text);
}

void SectionReader::addGivenTwice(const DocNode& second, std::string_view where, std::string_view key,
                                  const DocNode& first) {
  addError(second,
           fmt::format("{}{}{} is given twice (first at line {})", where, where.empty() ? "" : ".", key, first.line));
}

std::optional<Section> SectionReader::root() {
  if (!doc_.root) return std::nullopt;
  const DocNode& node = doc_.nodes[*doc_.root];
  if (isNull(node)) return std::nullopt;
  if (node.kind != DocNode::Kind::Mapping) {
    addError(node, fmt::format("cannot read {} as the configuration", describe(node)));
    return std::nullopt;
  }
  return open(*doc_.root, "");
}

Section SectionReader::open(std::size_t mapping, std::string where) {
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
  return {std::move(where), std::move(merged.mappings)};
}

const DocNode* SectionReader::member(const Section& section, std::string_view key) {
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

std::optional<Section> SectionReader::section(const Section& top, std::string_view key, std::string_view where) {
  const DocNode* node = member(top, key);
  if (node == nullptr || isNull(*node)) return std::nullopt;
  if (node->kind != DocNode::Kind::Mapping) {
    addError(*node, fmt::format("cannot read {} as the section {}", describe(*node), where));
    return std::nullopt;
  }
  return open(static_cast<std::size_t>(node - doc_.nodes.data()), std::string(where));
}

void SectionReader::readText(const Section& section, std::string_view key, std::string& out) {
  const DocNode* node = member(section, key);
  if (node == nullptr || isNull(*node)) return;
  if (node->kind != DocNode::Kind::Scalar) {
    addError(*node, fmt::format("cannot read {} as text for {}.{}", describe(*node), section.where, key));
    return;
  }
  out = node->text;
}

void SectionReader::readTextList(const Section& section, std::string_view key, std::vector<std::string>& out) {
  const DocNode* node = member(section, key);
  if (node == nullptr || isNull(*node)) return;
  if (node->kind != DocNode::Kind::Sequence) {
    addError(*node, fmt::format("cannot read {} as a list for {}.{}", describe(*node), section.where, key));
    return;
  }
  for (std::size_t item : node->items) {
    const DocNode& entry = doc_.nodes[item];
    if (entry.kind != DocNode::Kind::Scalar || isNull(entry)) {
      addError(entry, fmt::format("cannot read {} as text in {}.{}", describe(entry), section.where, key));
      continue;
    }
    out.push_back(entry.text);
  }
}

void SectionReader::readLevel(const Section& section, std::string_view key, logging::Level& out) {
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

void SectionReader::readPort(const Section& section, std::string_view key, std::int32_t& out) {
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

std::optional<std::int64_t> SectionReader::plainDecimal(const Section& section, std::string_view key,
                                                        std::string_view expected, const DocNode*& node) {
  node = member(section, key);
  if (node == nullptr || isNull(*node)) return std::nullopt;
  if (node->kind == DocNode::Kind::Scalar && (node->tag == kPlainTag || node->tag == kIntTag)) {
    if (const auto number = parseInteger(node->text); number && *number) return **number;
  }
  addError(*node, fmt::format("cannot read {} as {}.{} ({})", describe(*node), section.where, key, expected));
  return std::nullopt;
}

void SectionReader::readBoundedInt(const Section& section, std::string_view key, int min, int max, int& out) {
  const std::string expected = fmt::format("an integer from {} to {}", min, max);
  const DocNode* node = nullptr;
  const auto number = plainDecimal(section, key, expected, node);
  if (!number) return;
  if (*number < min || *number > max) {
    addError(*node, fmt::format("cannot read {} as {}.{} ({})", describe(*node), section.where, key, expected));
    return;
  }
  out = static_cast<int>(*number);
}

void SectionReader::readSeconds(const Section& section, std::string_view key, std::chrono::seconds& out) {
  constexpr std::string_view kExpected = "a whole number of seconds from 0 up";
  const DocNode* node = nullptr;
  const auto number = plainDecimal(section, key, kExpected, node);
  if (!number) return;
  if (*number < 0) {
    addError(*node, fmt::format("cannot read {} as {}.{} ({})", describe(*node), section.where, key, kExpected));
    return;
  }
  out = std::chrono::seconds(*number);
}

std::vector<KeyNode> SectionReader::keys(const Section& section) const {
  std::vector<KeyNode> found;
  for (std::size_t mapping : section.mappings) {
    const DocNode& map = doc_.nodes[mapping];
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
      const DocNode& k = doc_.nodes[map.items[i]];
      if (isMergeKey(k)) continue;
      found.push_back({k.kind == DocNode::Kind::Scalar ? k.text : describe(k), k.line, map.items[i + 1]});
    }
  }
  return found;
}

}  // namespace config
