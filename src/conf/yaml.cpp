#include "conf/yaml.h"

#include <yaml.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "robotlib/base/gofmt.h"

namespace robot::conf::yaml {

namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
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

// Go's strconv.ParseInt(s, 0, 64) after the YAML library's own prefixes.
bool ParseYamlInt(std::string s, int64_t* out) {
  std::erase(s, '_');
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    base = 8, i += 1;
  }
  if (i >= s.size()) return false;
  // Magnitude up to 2^63, so that the minimum int64 parses too.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    const auto b = static_cast<uint64_t>(base);
    if (v > (kLimit - static_cast<uint64_t>(d)) / b) return false;
    v = v * b + static_cast<uint64_t>(d);
  }
  if (!neg && v == kLimit) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// YAML 1.1 float as the YAML library resolves it: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool ParseYamlFloat(const std::string& s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t start = i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != s.size() || i == start) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

// .inf, .nan and their signed and cased forms, as the YAML library resolves them.
bool ParseYamlSpecialFloat(const std::string& s, double* out) {
  static const struct {
    const char* text;
    double value;
  } kSpecial[] = {
      {".inf", HUGE_VAL},   {".Inf", HUGE_VAL},   {".INF", HUGE_VAL},   {"+.inf", HUGE_VAL},
      {"+.Inf", HUGE_VAL},  {"+.INF", HUGE_VAL},  {"-.inf", -HUGE_VAL}, {"-.Inf", -HUGE_VAL},
      {"-.INF", -HUGE_VAL}, {".nan", NAN},        {".NaN", NAN},        {".NAN", NAN},
  };
  for (const auto& sp : kSpecial) {
    if (s == sp.text) {
      *out = sp.value;
      return true;
    }
  }
  return false;
}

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

// The tag the YAML library resolves a scalar to, for error texts.
std::string ResolvedTag(const Node& n) {
  if (n.kind == Node::Kind::kSequence) return "!!seq";
  if (n.kind == Node::Kind::kMapping) return "!!map";
  if (n.IsNull()) return "!!null";
  if (!n.plain || n.tag == kStrTag) return "!!str";
  int64_t i;
  double d;
  if (ParseYamlInt(n.value, &i)) return "!!int";
  if (ParseYamlFloat(n.value, &d) || ParseYamlSpecialFloat(n.value, &d)) return "!!float";
  static const char* kBools[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON",
                                 "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* b : kBools) {
    if (n.value == b) return "!!bool";
  }
  return "!!str";
}

}  // namespace

bool Node::IsNull() const {
  if (kind != Kind::kScalar) return false;
  if (tag == kNullTag) return true;
  if (!plain || !tag.empty()) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

Result<std::optional<Node>> Parse(std::string_view text) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    delete parser.release();
    return Error("yaml: cannot initialize parser");
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());

  std::vector<Node> stack;  // open collections
  std::optional<Node> root;
  std::map<std::string, Node> anchors;
  std::vector<std::string> open_anchors;  // anchor of each open collection

  auto add = [&](Node node, const std::string& anchor) {
    if (!anchor.empty()) anchors[anchor] = node;
    if (stack.empty()) {
      root = std::move(node);
    } else {
      stack.back().children.push_back(std::move(node));
    }
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) return Error(ParseError(*parser));
    const yaml_event_type_t type = event.type;
    const int line = static_cast<int>(event.start_mark.line) + 1;
    switch (type) {
      case YAML_STREAM_END_EVENT:
        yaml_event_delete(&event);
        return root;
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts, as with the Go YAML library.
        yaml_event_delete(&event);
        return root;
      case YAML_SCALAR_EVENT: {
        Node n;
        n.kind = Node::Kind::kScalar;
        n.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        n.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE || event.data.scalar.style == YAML_ANY_SCALAR_STYLE;
        n.tag = Text(event.data.scalar.tag);
        n.line = line;
        add(std::move(n), Text(event.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        Node n;
        n.kind = type == YAML_SEQUENCE_START_EVENT ? Node::Kind::kSequence : Node::Kind::kMapping;
        n.tag = Text(type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        n.line = line;
        open_anchors.push_back(
            Text(type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.anchor : event.data.mapping_start.anchor));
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
        auto it = anchors.find(Text(event.data.alias.anchor));
        if (it == anchors.end()) {
          yaml_event_delete(&event);
          return Error(Sprintf("yaml: unknown anchor '%s' referenced", Text(event.data.alias.anchor)));
        }
        add(it->second, "");
        break;
      }
      default:
        break;
    }
    yaml_event_delete(&event);
  }
}

void Decoder::Fail(const Node& n, std::string_view into) {
  std::string what = ResolvedTag(n);
  if (n.kind == Node::Kind::kScalar) what += Sprintf(" `%s`", n.value);
  errors_.push_back(Sprintf("line %d: cannot unmarshal %s into %s", static_cast<int64_t>(n.line), what, into));
}

void Decoder::Decode(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::kScalar) return Fail(n, "string");
  if (n.tag == kBinaryTag) {
    if (!DecodeBase64(n.value, &out)) {
      errors_.push_back(Sprintf("line %d: !!binary value contains invalid base64 data", static_cast<int64_t>(n.line)));
    }
    return;
  }
  out = n.IsNull() ? std::string() : n.value;
}

void Decoder::Decode(const Node& n, float& out) {
  if (n.kind != Node::Kind::kScalar) return Fail(n, "float32");
  if (n.IsNull()) {
    out = 0;
    return;
  }
  if (!n.plain || n.tag == kStrTag) return Fail(n, "float32");
  int64_t i;
  double d;
  if (ParseYamlInt(n.value, &i)) {
    d = static_cast<double>(i);
  } else if (!ParseYamlFloat(n.value, &d) && !ParseYamlSpecialFloat(n.value, &d)) {
    return Fail(n, "float32");
  }
  // A finite value beyond float32's range does not fit (the YAML library's overflow check).
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return Fail(n, "float32");
  out = static_cast<float>(d);
}

void Decoder::Decode(const Node& n, int64_t& out) {
  if (n.kind != Node::Kind::kScalar) return Fail(n, "int64");
  if (n.IsNull()) {
    out = 0;
    return;
  }
  if (!n.plain || n.tag == kStrTag) return Fail(n, "int64");
  int64_t i;
  if (ParseYamlInt(n.value, &i)) {
    out = i;
    return;
  }
  double d;
  // A float is truncated, as long as it fits (the YAML library's rule).
  if (ParseYamlFloat(n.value, &d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    out = static_cast<int64_t>(d);
    return;
  }
  Fail(n, "int64");
}

void Decoder::Decode(const Node& n, bool& out) {
  if (n.kind != Node::Kind::kScalar) return Fail(n, "bool");
  if (n.IsNull()) {
    out = false;
    return;
  }
  if (n.plain && n.tag != kStrTag) {
    static const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static const char* kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (const char* t : kTrue) {
      if (n.value == t) {
        out = true;
        return;
      }
    }
    for (const char* f : kFalse) {
      if (n.value == f) {
        out = false;
        return;
      }
    }
  }
  Fail(n, "bool");
}

void Decoder::Decode(const Node& n, std::vector<std::string>& out) {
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
  out = std::move(items);
}

Error Decoder::Result() const {
  if (errors_.empty()) return Error();
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors_) msg += "\n  " + e;
  return Error(msg);
}

}  // namespace robot::conf::yaml
