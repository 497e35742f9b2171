// A small YAML 1.1 document tree over libyaml, and the decoding rules of the
// configuration files (plain versus quoted scalars matter, so the style is kept).
//
// An alias is a reference to its anchored node, never a copy: a document that
// nests aliases costs only its own size to hold, and a node is expanded only
// where a field decodes it. One decode visits at most a fixed multiple of the
// document's node count and fails with "document contains excessive aliasing"
// beyond it. Merge keys ("<<") merge a map or a list of maps into a record;
// keys written in the record win over merged ones, and in a list the earlier
// map wins. An explicit tag (!!int, !!bool, !!float, !!str, !!null) decides how
// a scalar is read, whatever its quoting.
//
// Threads: no shared state; a Node tree is immutable once parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::conf::yaml {

struct Node {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kScalar;
  std::string value;                   // scalars
  bool plain = true;                   // scalar written without quotes or block style
  std::string tag;                     // explicit tag, if any
  int line = 0;                        // 1-based
  std::vector<Node> children;          // sequence items; mapping keys and values alternating
  std::shared_ptr<const Node> target;  // aliases (and anchored nodes, reached through one)

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Frees the tree without recursing once per level of nesting.
  ~Node();

  // The node an alias stands for; the node itself otherwise.
  const Node& Resolved() const;
  bool IsNull() const;
};

struct Document {
  Node root;
  size_t node_count = 0;  // nodes and aliases as written, each counted once
};

// Parses the first document. Returns nothing for an empty stream; errors read
// "yaml: line N: <problem>" or "yaml: unknown anchor 'NAME' referenced".
// Collections nested more than 10000 deep fail with "yaml: line N: exceeded
// max depth of 10000".
Result<std::optional<Document>> Parse(std::string_view text);

// Collects type errors in Go's form and keeps decoding, as the YAML library
// does. A bad merge, a tag that does not fit its value and excessive aliasing
// stop the decode instead.
class Decoder {
 public:
  // How many nodes one decode may visit, per node of the document.
  static constexpr size_t kVisitsPerNode = 10000;

  explicit Decoder(size_t document_nodes) : visit_limit_(document_nodes * kVisitsPerNode) {}

  // A `!!binary` scalar gives its base64-decoded bytes (line breaks skipped).
  void Decode(const Node& n, std::string& out);
  void Decode(const Node& n, int64_t& out);
  // float32: any YAML 1.1 int or float, .inf, -.inf and .nan in their three cases.
  void Decode(const Node& n, float& out);
  void Decode(const Node& n, bool& out);
  void Decode(const Node& n, std::vector<std::string>& out);

  // A record: `fields(visitor, out)` lists its members.
  template <typename T, typename Fields>
  void DecodeRecord(const Node& node, T& out, const char* type_name, Fields fields) {
    if (!Visit()) return;
    const Node& n = node.Resolved();
    if (n.kind != Node::Kind::kMapping) {
      if (n.IsNull()) {
        out = T{};
      } else {
        Fail(n, type_name);
      }
      return;
    }
    // Merged maps first, so that the record's own keys win.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      if (IsMergeKey(n.children[i])) Merge(n.children[i + 1], out, type_name, fields);
    }
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = n.children[i].Resolved();
      if (key.kind != Node::Kind::kScalar || IsMergeKey(key)) continue;
      const Node& value = n.children[i + 1];
      fields(
          [&](const char* name, auto& field) {
            if (key.value == name) DecodeField(value, field);
          },
          out);
    }
  }

  // "yaml: unmarshal errors:\n  line N: cannot unmarshal ...", a decode that
  // stopped ("yaml: <reason>"), or nil.
  Error Result() const;

  // Notes that `n` does not decode into the type named `into` (Go's name).
  void Fail(const Node& n, std::string_view into);

 private:
  template <typename F>
  void DecodeField(const Node& n, F& field);
  template <typename T, typename Fields>
  void Merge(const Node& value, T& out, const char* type_name, Fields fields) {
    if (stopped_) return;
    const Node& v = value.Resolved();
    if (v.kind == Node::Kind::kMapping) return DecodeRecord(v, out, type_name, fields);
    if (v.kind != Node::Kind::kSequence) return Stop(kMergeNeedsMaps);
    // Backwards, so that the earlier maps are applied last and win.
    for (size_t i = v.children.size(); i-- > 0;) {
      if (v.children[i].Resolved().kind != Node::Kind::kMapping) return Stop(kMergeNeedsMaps);
      DecodeRecord(v.children[i], out, type_name, fields);
    }
  }
  static bool IsMergeKey(const Node& key);
  // Counts one visit; false once the decode has stopped.
  bool Visit();
  void Stop(std::string reason);

  static constexpr const char* kMergeNeedsMaps = "map merge requires map or sequence of maps as the value";

  size_t visit_limit_;
  size_t visits_ = 0;
  std::optional<std::string> stopped_;
  std::vector<std::string> errors_;
};

// Records are decoded through ADL `DecodeInto(Decoder&, const Node&, T&)`.
template <typename F>
void Decoder::DecodeField(const Node& n, F& field) {
  if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, int64_t> || std::is_same_v<F, bool> ||
                std::is_same_v<F, float> || std::is_same_v<F, std::vector<std::string>>) {
    Decode(n, field);
  } else {
    DecodeInto(*this, n, field);
  }
}

}  // namespace robot::conf::yaml
