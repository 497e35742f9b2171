#include "water_detect/task_path.h"

#include "robotlib/base/text.h"

namespace robot::water_detect {
namespace {

bool KeepsInPathElement(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string TaskIdPathElement(std::string_view task_id) {
  if (task_id == ".") return "%2E";
  if (task_id == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : task_id) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeepsInPathElement(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string TaskIdFromPathElement(std::string_view element) {
  std::string raw;
  raw.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '%' && i + 2 < element.size() && HexDigitValue(element[i + 1]) >= 0 &&
        HexDigitValue(element[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(HexDigitValue(element[i + 1]) * 16 + HexDigitValue(element[i + 2])));
      i += 2;
    } else {
      raw.push_back(element[i]);
    }
  }
  const size_t slash = raw.rfind('/');
  return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

}  // namespace robot::water_detect
