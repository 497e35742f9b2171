#include "conf/yaml.h"

#include <yaml.h>

#include <cmath>
#include <map>
#include <memory>

#include "conf/yaml_resolve.h"
#include "robotlib/base/gofmt.h"

namespace robot::conf::yaml {

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

std::string ParseError(const yaml_parser_t& p) {
  std::string msg = "yaml: ";
  if (p.problem_mark.line > 0 || p.problem_mark.column > 0) {
    msg += Sprintf("line %d: ", static_cast<int64_t>(p.problem_mark.line) + 1);
  }
  msg += p.problem ? p.problem : "unknown error";
  return msg;
}

std::string Text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Standard base64 with padding; line breaks are skipped, as Go's decoder does.
bool DecodeBase64(std::string_view in, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string chars;
  for (char c : in) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    const size_t pad = last ? (chars[i + 3] == '=' ? (chars[i + 2] == '=' ? 2 : 1) : 0) : 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = value(chars[i + k]);
        if (v < 0) return false;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    bytes.push_back(static_cast<char>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) bytes.push_back(static_cast<char>(group & 0xff));
  }
  *out = std::move(bytes);
  return true;
}

// What a scalar means: its resolved tag ("!!int", ...) and value.
struct Scalar {
  enum class Type { kNull, kBool, kInt, kFloat, kText };
  Type type = Type::kText;
  std::string tag = "!!str";
  int64_t int_value = 0;   // kInt, when fits_int64
  bool fits_int64 = true;  // false: an integer beyond int64 (up to uint64's maximum)
  double float_value = 0;  // kFloat, and kInt as a float
  bool bool_value = false;
  std::string error;  // an explicit tag that does not fit the value
};

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + tag.substr(kLongTagPrefix.size());
  return tag;
}

Scalar Typed(Scalar::Type type, const char* tag) {
  Scalar s;
  s.type = type;
  s.tag = tag;
  return s;
}

// The YAML 1.1 reading of a plain scalar. A timestamp and "<<" read as their
// text, as the YAML library decodes them into a string.
Scalar Implicit(const std::string& in) {
  const PlainScalar p = ResolvePlain(in);
  Scalar s;
  switch (p.kind) {
    case PlainScalar::Kind::kNull: return Typed(Scalar::Type::kNull, "!!null");
    case PlainScalar::Kind::kBool:
      s = Typed(Scalar::Type::kBool, "!!bool");
      s.bool_value = p.bool_value;
      return s;
    case PlainScalar::Kind::kInt:
      s = Typed(Scalar::Type::kInt, "!!int");
      s.int_value = p.int_value;
      s.fits_int64 = p.fits_int64;
      s.float_value = p.number;
      return s;
    case PlainScalar::Kind::kFloat:
      s = Typed(Scalar::Type::kFloat, "!!float");
      s.float_value = p.number;
      return s;
    case PlainScalar::Kind::kTimestamp:
    case PlainScalar::Kind::kMerge:
    case PlainScalar::Kind::kText: break;
  }
  return Scalar{};
}

// The YAML library's resolution: an explicit tag decides, and a quoted scalar
// without one is a text.
Scalar Resolve(const Node& n) {
  const std::string tag = ShortTag(n.tag);
  if (tag == "!!null") return Typed(Scalar::Type::kNull, "!!null");
  if (tag.empty() && !n.plain) return Scalar{};
  if (tag != "" && tag != "!!bool" && tag != "!!int" && tag != "!!float") {
    // !!str, and tags this reader does not know: the text as written.
    Scalar s;
    if (!tag.empty()) s.tag = tag;
    return s;
  }
  Scalar s = Implicit(n.value);
  if (tag.empty() || tag == s.tag) return s;
  if (tag == "!!float" && s.type == Scalar::Type::kInt) {
    s.type = Scalar::Type::kFloat;
    s.tag = tag;
    return s;
  }
  s.error = Sprintf("cannot decode %s `%s` as a %s", s.tag, n.value, tag);
  return s;
}

// The tag the YAML library resolves a node to, for error texts.
std::string ResolvedTag(const Node& n) {
  if (n.kind == Node::Kind::kSequence) return "!!seq";
  if (n.kind == Node::Kind::kMapping) return "!!map";
  return Resolve(n).tag;
}

struct EventDeleter {
  void operator()(yaml_event_t* e) const { yaml_event_delete(e); }
};

}  // namespace

const Node& Node::Resolved() const {
  const Node* n = this;
  while (n->kind == Kind::kAlias && n->target) n = n->target.get();
  return *n;
}

bool Node::IsNull() const {
  const Node& n = Resolved();
  return n.kind == Kind::kScalar && Resolve(n).type == Scalar::Type::kNull;
}

// How deep collections may nest.
constexpr int64_t kMaxDepth = 10000;

Node::~Node() {
  // A document nested a hundred thousand levels deep is a few hundred KiB of
  // text: freeing it level by level would overflow the stack.
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node last = std::move(pending.back());
    pending.pop_back();
    for (Node& child : last.children) pending.push_back(std::move(child));
    last.children.clear();
  }
}

Result<std::optional<Document>> Parse(std::string_view text) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    delete parser.release();
    return Error("yaml: cannot initialize parser");
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());

  std::vector<Node> stack;  // open collections
  std::optional<Document> doc;
  size_t node_count = 0;
  std::map<std::string, std::shared_ptr<const Node>> anchors;
  std::vector<std::string> open_anchors;  // anchor of each open collection

  auto add = [&](Node node, const std::string& anchor) {
    ++node_count;
    if (!anchor.empty()) {
      // The tree and every later alias share the one anchored node.
      Node ref;
      ref.kind = Node::Kind::kAlias;
      ref.line = node.line;
      ref.target = std::make_shared<const Node>(std::move(node));
      anchors[anchor] = ref.target;
      node = std::move(ref);
    }
    if (stack.empty()) {
      doc.emplace();
      doc->root = std::move(node);
    } else {
      stack.back().children.push_back(std::move(node));
    }
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) return Error(ParseError(*parser));
    std::unique_ptr<yaml_event_t, EventDeleter> event_owner(&event);
    const yaml_event_type_t type = event.type;
    const int line = static_cast<int>(event.start_mark.line) + 1;
    switch (type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts, as with the Go YAML library.
        if (doc) doc->node_count = node_count;
        return doc;
      case YAML_SCALAR_EVENT: {
        Node n;
        n.kind = Node::Kind::kScalar;
        n.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        n.plain =
            event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE || event.data.scalar.style == YAML_ANY_SCALAR_STYLE;
        n.tag = Text(event.data.scalar.tag);
        n.line = line;
        add(std::move(n), Text(event.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // libyaml's scanner costs time in the square of the nesting depth;
        // the Go YAML library stops at the same depth.
        if (static_cast<int64_t>(stack.size()) >= kMaxDepth) {
          return Error(Sprintf("yaml: line %d: exceeded max depth of %d", line, kMaxDepth));
        }
        Node n;
        n.kind = type == YAML_SEQUENCE_START_EVENT ? Node::Kind::kSequence : Node::Kind::kMapping;
        n.tag = Text(type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        n.line = line;
        open_anchors.push_back(Text(type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.anchor
                                                                      : event.data.mapping_start.anchor));
        stack.push_back(std::move(n));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node n = std::move(stack.back());
        stack.pop_back();
        std::string anchor = std::move(open_anchors.back());
        open_anchors.pop_back();
        add(std::move(n), anchor);
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = Text(event.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) return Error(Sprintf("yaml: unknown anchor '%s' referenced", name));
        Node n;
        n.kind = Node::Kind::kAlias;
        n.line = line;
        n.target = it->second;
        add(std::move(n), "");
        break;
      }
      default: break;
    }
  }
}

bool Decoder::IsMergeKey(const Node& key) {
  const Node& k = key.Resolved();
  if (k.kind != Node::Kind::kScalar || k.value != "<<") return false;
  return ShortTag(k.tag) == "!!merge" || (k.tag.empty() && k.plain);
}

bool Decoder::Visit() {
  if (stopped_) return false;
  if (++visits_ > visit_limit_) {
    Stop("document contains excessive aliasing");
    return false;
  }
  return true;
}

void Decoder::Stop(std::string reason) {
  if (!stopped_) stopped_ = std::move(reason);
}

void Decoder::Fail(const Node& n, std::string_view into) {
  std::string what = ResolvedTag(n);
  if (n.kind == Node::Kind::kScalar) what += Sprintf(" `%s`", n.value);
  errors_.push_back(Sprintf("line %d: cannot unmarshal %s into %s", static_cast<int64_t>(n.line), what, into));
}

void Decoder::Decode(const Node& node, std::string& out) {
  if (!Visit()) return;
  const Node& n = node.Resolved();
  if (n.kind != Node::Kind::kScalar) return Fail(n, "string");
  const Scalar s = Resolve(n);
  if (!s.error.empty()) return Stop(s.error);
  if (n.tag == kBinaryTag) {
    if (!DecodeBase64(n.value, &out)) {
      errors_.push_back(Sprintf("line %d: !!binary value contains invalid base64 data", static_cast<int64_t>(n.line)));
    }
    return;
  }
  out = s.type == Scalar::Type::kNull ? std::string() : n.value;
}

void Decoder::Decode(const Node& node, float& out) {
  if (!Visit()) return;
  const Node& n = node.Resolved();
  if (n.kind != Node::Kind::kScalar) return Fail(n, "float32");
  const Scalar s = Resolve(n);
  if (!s.error.empty()) return Stop(s.error);
  double d = 0;
  switch (s.type) {
    case Scalar::Type::kNull: out = 0; return;
    case Scalar::Type::kInt:
    case Scalar::Type::kFloat: d = s.float_value; break;
    default: return Fail(n, "float32");
  }
  // A finite value that rounds to infinity does not fit. The bound is not
  // float32's largest value: that value written shortest ("3.4028235e+38", as
  // the meta files hold it) lies just above it and must read back.
  constexpr double kFloat32Overflow = 0x1.ffffffp+127;  // halfway from float32's largest to 2^128
  if (std::isfinite(d) && std::fabs(d) >= kFloat32Overflow) return Fail(n, "float32");
  out = static_cast<float>(d);
}

void Decoder::Decode(const Node& node, int64_t& out) {
  if (!Visit()) return;
  const Node& n = node.Resolved();
  if (n.kind != Node::Kind::kScalar) return Fail(n, "int64");
  const Scalar s = Resolve(n);
  if (!s.error.empty()) return Stop(s.error);
  switch (s.type) {
    case Scalar::Type::kNull: out = 0; return;
    case Scalar::Type::kInt:
      if (!s.fits_int64) break;
      out = s.int_value;
      return;
    case Scalar::Type::kFloat:
      // A float is truncated, as long as it fits (the YAML library's rule).
      if (s.float_value >= -9223372036854775808.0 && s.float_value < 9223372036854775808.0) {
        out = static_cast<int64_t>(s.float_value);
        return;
      }
      break;
    default: break;
  }
  Fail(n, "int64");
}

void Decoder::Decode(const Node& node, bool& out) {
  if (!Visit()) return;
  const Node& n = node.Resolved();
  if (n.kind != Node::Kind::kScalar) return Fail(n, "bool");
  const Scalar s = Resolve(n);
  if (!s.error.empty()) return Stop(s.error);
  if (s.type == Scalar::Type::kNull || s.type == Scalar::Type::kBool) {
    out = s.bool_value;
    return;
  }
  Fail(n, "bool");
}

void Decoder::Decode(const Node& node, std::vector<std::string>& out) {
  if (!Visit()) return;
  const Node& n = node.Resolved();
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::kSequence) return Fail(n, "[]string");
  std::vector<std::string> items;
  items.reserve(n.children.size());
  for (const Node& item : n.children) {
    std::string s;
    Decode(item, s);
    items.push_back(std::move(s));
  }
  if (!stopped_) out = std::move(items);
}

Error Decoder::Result() const {
  if (stopped_) return Error("yaml: " + *stopped_);
  if (errors_.empty()) return Error();
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors_) msg += "\n  " + e;
  return Error(msg);
}

}  // namespace robot::conf::yaml
