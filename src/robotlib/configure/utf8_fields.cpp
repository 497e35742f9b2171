/*
 * Walks a protobuf message through reflection, depth first, and returns the first string field
 * whose value is not valid UTF-8. Nested and repeated message fields are followed, and the dotted
 * field path is built up as the walk goes down.
 */
#include "robotlib/configure/utf8_fields.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "robotlib/base/gofmt.h"
#include "robotlib/base/utf8.h"

namespace robot::configure {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Valid only if DecodeRune accepts every sequence in turn; an empty string is valid.
bool ValidUtf8(std::string_view s) {
  char32_t rune = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeRune(s, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Error CheckMessage(const Message& message, const std::string& prefix, std::string_view what) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields only the fields that are set, so unset fields are never checked.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const std::string name = prefix + std::string(field->name());
    // A singular field counts as one element, so one loop serves both the singular and the
    // repeated case.
    const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      // The TYPE_STRING test leaves bytes fields out; they share the string C++ type but are not
      // text.
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        const std::string value = field->is_repeated() ? reflection->GetRepeatedString(message, field, i)
                                                       : reflection->GetString(message, field);
        if (!ValidUtf8(value)) return Error(Sprintf("%s: %s is not valid UTF-8: %q", std::string(what), name, value));
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& inner = field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                                    : reflection->GetMessage(message, field);
        // The child's names carry this field's path and a dot, for example "meta." and then
        // "metaPath". The first failure stops the whole walk.
        if (Error err = CheckMessage(inner, name + ".", what)) return err;
      }
    }
  }
  return Error();
}

}  // namespace

Error CheckUtf8Fields(const Message& request, std::string_view what) { return CheckMessage(request, "", what); }

}  // namespace robot::configure
