// The expand fields of a registration: a compact JSON object with exactly
// these three members, in this order.
#pragma once

#include <string>
#include <string_view>

namespace robot::utils {

struct FieldsInfo {
  std::string Hostname;     // "hostname"
  std::string S3ServerKey;  // "s3_server_key"
  std::string MapId;        // "map_id"
};

// {"hostname":"…","s3_server_key":"…","map_id":"…"}, escaped as a standard
// JSON encoder that is safe inside HTML does it: \" \\ \n \r \t, other control
// bytes as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029,
// and each invalid UTF-8 byte as \ufffd.
std::string EncodeFieldsInfo(const FieldsInfo& f);

// One JSON string literal with the escaping above (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace robot::utils
