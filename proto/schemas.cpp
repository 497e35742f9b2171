/*
 * Answers schema questions from protobuf's generated descriptor pool. Registration looks up every
 * listed schema file once, which makes the pool build their descriptors. The version lookup reads
 * a custom service option from a compiled descriptor, and the enum helpers turn ObjState numbers
 * into text and DataType names into values. LookupServiceVersion calls RegisterSchemas itself, so
 * it also works before main has registered the schemas.
 */
#include "proto/schemas.h"

#include <google/protobuf/descriptor.h>

#include <mutex>

#include "utils/service_version.pb.h"

namespace robot::schemas {

namespace {

const google::protobuf::FileDescriptor* FindFile(std::string_view name) {
  // Returns null for a file name the generated pool does not know.
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
}

}  // namespace

void RegisterSchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The results are discarded because the lookup alone is what builds each descriptor.
    for (size_t i = 0; i < detail::kSchemaFileCount; ++i) (void)FindFile(detail::kSchemaFiles[i].name);
  });
}

std::vector<std::string> SchemaFileNames() {
  std::vector<std::string> names;
  for (size_t i = 0; i < detail::kSchemaFileCount; ++i) names.emplace_back(detail::kSchemaFiles[i].name);
  return names;
}

std::string LookupServiceVersion(std::string_view file, std::string_view service) {
  RegisterSchemas();
  const auto* fd = FindFile(file);
  if (fd == nullptr) return "";
  const auto* sd = fd->FindServiceByName(std::string(service));
  if (sd == nullptr) return "";
  return sd->options().GetExtension(utils::service_version);
}

std::string ObjStateText(int state) {
  // ObjState_Name gives "" for a number without a value.
  if (meta_backend::ObjState_IsValid(state)) {
    return meta_backend::ObjState_Name(static_cast<meta_backend::ObjState>(state));
  }
  // A number with no ObjState value prints as its decimal digits instead of an empty string.
  return std::to_string(state);
}

manage_task_map::DataType DataTypeFromName(std::string_view name) {
  manage_task_map::DataType type = manage_task_map::clean;
  // When the parse fails, the result is clean whatever DataType_Parse may have written into type.
  if (!manage_task_map::DataType_Parse(std::string(name), &type)) return manage_task_map::clean;
  return type;
}

}  // namespace robot::schemas

namespace meta_backend {
void GoFormat(std::string& out, ObjState state) { out += robot::schemas::ObjStateText(state); }
}  // namespace meta_backend
