// The compiled cloud schemas: their registration in the process-wide
// descriptor pool, the version lookup, and the text forms and name tables
// that the service prints or looks up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/meta_backend.pb.h"
#include "cloud/operate_water_data.pb.h"

namespace robot::schemas {

// Builds the descriptor of every schema file in the generated pool (a file
// after the files it imports), so that lookups by file name and reflection
// find all of them. main calls it first, before the configuration is read;
// later calls do nothing. Thread-safe.
void RegisterSchemas();

// Descriptor names of all schema files ("utils/uuid.proto", ...).
std::vector<std::string> SchemaFileNames();

// The `utils.service_version` option of service `service` (short name) in
// schema file `file`, read from the compiled descriptor on every call.
// "" when the service carries no such option, or the file or the service is
// unknown.
std::string LookupServiceVersion(std::string_view file, std::string_view service);

// The value name of an ObjState ("DELETED"), or the decimal number for a
// number that names no value.
std::string ObjStateText(int state);

// The DataType whose value name is exactly `name` (case-sensitive); 0 (clean)
// for any other name.
manage_task_map::DataType DataTypeFromName(std::string_view name);

namespace detail {
struct SchemaFile {
  const char* name;
  const void* descriptor_table;  // protoc's table; referenced only to link the file in
};
extern const SchemaFile kSchemaFiles[];
extern const size_t kSchemaFileCount;
}  // namespace detail

}  // namespace robot::schemas

namespace meta_backend {
// %v of an ObjState prints its text form.
void GoFormat(std::string& out, ObjState state);
}  // namespace meta_backend
