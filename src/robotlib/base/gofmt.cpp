#include "robotlib/base/gofmt.h"
#include "robotlib/base/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace robot {

namespace {

// Close to Go's unicode.IsPrint for the runes that reach logs: controls, the
// format characters and the line/paragraph separators are not printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // A byte that does not start a valid UTF-8 sequence is written as \x with two lowercase hex
    // digits, and the scan moves on by one byte.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double v, bool is_float32) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Go's %v is strconv's 'g' with the shortest digits: the exponent form when
  // the decimal exponent is below -4 or at least 6, else the plain form.
  char sci[64];
  // Casting to float first makes to_chars pick the shortest digits for a float32, so 0.1f prints
  // as 0.1 rather than the double's longer expansion.
  auto res = is_float32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(v), std::chars_format::scientific)
                        : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t epos = text.find('e');
  const int exp = std::stoi(std::string(text.substr(epos + 1)));
  // Traced: 1e6 yields "1e+06" with exponent 6 and stays in exponent form. 123456.0 yields
  // "1.23456e+05", exponent 5, and is rewritten in fixed form as "123456". 0.0001 has exponent -4
  // and prints as "0.0001".
  if (exp < -4 || exp >= 6) {
    out.append(text);
    return;
  }
  char fixed[400];
  auto res2 = is_float32 ? std::to_chars(fixed, fixed + sizeof fixed, static_cast<float>(v), std::chars_format::fixed)
                         : std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  out.append(fixed, res2.ptr);
}

namespace gofmt_detail {

void AppendInt(std::string& out, long long v) { out += fmt::format_int(v).str(); }
void AppendUint(std::string& out, unsigned long long v) { out += fmt::format_int(v).str(); }

void VFormat(std::string& out, std::string_view f, std::span<const Arg> args, Error* wrapped) {
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    // A lone % at the end of the format is copied as a literal.
    if (c != '%' || i + 1 >= f.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = f[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {  // unreachable: counted at compile time
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    // Only the first Error operand of %w becomes the cause. Later ones, and non-Error operands of
    // %w, are only printed, as with %v.
    if (verb == 'w' && wrapped != nullptr && a.error != nullptr && !*wrapped) *wrapped = *a.error;
    a.append(out, verb == 'w' ? 'v' : verb, a.value);
  }
}

void VSprint(std::string& out, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // For example, Sprint(1, 2, "a", 3) gives "1 2a3": the only blank falls between the two
    // integers.
    if (i > 0 && !args[i].is_string && !args[i - 1].is_string) out.push_back(' ');
    args[i].append(out, 'v', args[i].value);
  }
}

void VSprintln(std::string& out, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    args[i].append(out, 'v', args[i].value);
  }
}

}  // namespace gofmt_detail
}  // namespace robot
