/*
 * Converts between UUID text, the 16-byte hardware_info::Uuid and the utils.UUID message. Text is
 * parsed by ParseUuidText, wrapped as a Uuid and copied into the message's bytes. UuidMessageText
 * renders a message for log lines.
 */
#include "utils/uuid_message.h"

#include <uuid/uuid.h>

#include "utils/text_parse.h"

namespace robot::utils {

Result<::utils::UUID> StrToUuid(std::string_view text) {
  auto bytes = ParseUuidText(text);
  // A parse failure is returned as it is, and no message is built.
  if (!bytes.ok()) return bytes.error();
  return ToUtilsUuid(hardware_info::Uuid(bytes.value()));
}

::utils::UUID ToUtilsUuid(const hardware_info::Uuid& u) {
  ::utils::UUID m;
  m.set_uuid(u.Bytes());
  return m;
}

Result<hardware_info::Uuid> NewRandomUuid() {
  uuid_t raw;
  // libuuid reads /dev/urandom (getrandom); it does not fail on Linux.
  uuid_generate_random(raw);
  hardware_info::Uuid u;
  std::copy(std::begin(raw), std::end(raw), u.bytes.begin());
  return u;
}

std::string UuidMessageText(const ::utils::UUID& m) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Empty bytes are not written in proto3's text form either.
  if (m.uuid().empty()) return "";
  std::string out = "uuid:\"";
  for (const char ch : m.uuid()) {
    // Unsigned, so a byte such as 0xAB indexes kHex at 10 and 11 and prints \xab; a negative char
    // would index out of range.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace robot::utils
