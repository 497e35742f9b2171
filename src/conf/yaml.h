// A small YAML 1.1 document tree over libyaml, and the decoding rules of the
// configuration files (plain versus quoted scalars matter, so the style is kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::conf::yaml {

struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string value;     // scalars
  bool plain = true;     // scalar written without quotes or block style
  std::string tag;       // explicit tag, if any
  int line = 0;          // 1-based
  std::vector<Node> children;  // sequence items; mapping keys and values alternating

  bool IsNull() const;
};

// Parses the first document. Returns no node for an empty stream; errors read
// "yaml: line N: <problem>".
Result<std::optional<Node>> Parse(std::string_view text);

// Collects type errors in Go's form and keeps decoding, as the YAML library does.
class Decoder {
 public:
  // A `!!binary` scalar gives its base64-decoded bytes (line breaks skipped).
  void Decode(const Node& n, std::string& out);
  void Decode(const Node& n, int64_t& out);
  // float32: any YAML 1.1 int or float, .inf, -.inf and .nan in their three cases.
  void Decode(const Node& n, float& out);
  void Decode(const Node& n, bool& out);
  void Decode(const Node& n, std::vector<std::string>& out);

  // A record: `fields(visitor, out)` lists its members.
  template <typename T, typename Fields>
  void DecodeRecord(const Node& n, T& out, const char* type_name, Fields fields) {
    if (n.kind != Node::Kind::kMapping) {
      if (n.IsNull()) {
        out = T{};
      } else {
        Fail(n, type_name);
      }
      return;
    }
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = n.children[i];
      if (key.kind != Node::Kind::kScalar) continue;
      const Node& value = n.children[i + 1];
      fields([&](const char* name, auto& field) {
        if (key.value == name) DecodeField(value, field);
      }, out);
    }
  }

  // "yaml: unmarshal errors:\n  line N: cannot unmarshal ..." or nil.
  Error Result() const;

  // Notes that `n` does not decode into the type named `into` (Go's name).
  void Fail(const Node& n, std::string_view into);

 private:
  template <typename F>
  void DecodeField(const Node& n, F& field);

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
