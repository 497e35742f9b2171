// UUIDs as the cloud schemas carry them (`utils.UUID`, 16 raw bytes).
#pragma once

#include <string>
#include <string_view>

#include "hardware_info/uuid.h"
#include "robotlib/base/error.h"
#include "utils/uuid.pb.h"

namespace robot::utils {

// UUID text (see ParseUuidText for the four forms) to a `utils.UUID`.
Result<::utils::UUID> StrToUuid(std::string_view text);

// A `utils.UUID` holding the 16 bytes of `u`.
::utils::UUID ToUtilsUuid(const hardware_info::Uuid& u);

// A random (version 4) UUID.
Result<hardware_info::Uuid> NewRandomUuid();

// The message's one-line text form as the service logs it: uuid:"<bytes>",
// printable ASCII as is, \" \\ \n \r \t escaped, every other byte as \xNN;
// "" when it holds no bytes.
std::string UuidMessageText(const ::utils::UUID& m);

}  // namespace robot::utils
