/*
 * Serves gRPC server reflection v1 over one stream. Info reads requests until the client
 * half-closes, and Answer builds the reply to each by switching on the request's member. Service
 * names come from the registry, which is held weakly and locked per list request. Files, symbols
 * and extensions come from the process's generated descriptor pool, and AddFile packs a found file
 * with its imports. RegisterServerReflection wraps one shared Reflection in a bidirectional stream
 * handler.
 */
#include "grpctunnel/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/frames.h"

namespace robot::grpctunnel {

namespace {

namespace refl = ::grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

class Reflection {
 public:
  explicit Reflection(std::weak_ptr<const rpc::ServiceInfoProvider> registry) : registry_(std::move(registry)) {}

  Error Info(rpc::ServerStream& stream) const {
    for (;;) {
      refl::ServerReflectionRequest request;
      // The end of the request side is a normal finish and returns nil; any other receive error
      // ends the call with that error.
      if (Error err = stream.RecvMsg(request)) return err.Is(EndOfStream()) ? Error() : err;
      refl::ServerReflectionResponse response = Answer(request);
      if (Error err = stream.SendMsg(response)) return err;
    }
  }

 private:
  refl::ServerReflectionResponse Answer(const refl::ServerReflectionRequest& request) const {
    refl::ServerReflectionResponse response;
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    // Only descriptors compiled into this process can be found here.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case refl::ServerReflectionRequest::kListServices: ListServices(response); break;
      case refl::ServerReflectionRequest::kFileByFilename:
        AddFile(pool->FindFileByName(request.file_by_filename()), "File not found.", response);
        break;
      case refl::ServerReflectionRequest::kFileContainingSymbol:
        AddFile(pool->FindFileContainingSymbol(request.file_containing_symbol()), "Symbol not found.", response);
        break;
      case refl::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = request.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        if (type == nullptr) {
          Fail(rpc::Code::kNotFound, "Type not found.", response);
          break;
        }
        const auto* field = pool->FindExtensionByNumber(type, ext.extension_number());
        // A known type with no extension at that number gets 'Extension not found.' rather than
        // 'Type not found.'
        AddFile(field == nullptr ? nullptr : field->file(), "Extension not found.", response);
        break;
      }
      case refl::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) {
          Fail(rpc::Code::kNotFound, "Type not found.", response);
          break;
        }
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        // A type with no extensions still gets a response naming the type, with an empty number
        // list.
        pool->FindAllExtensions(type, &extensions);
        auto* numbers = response.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const auto* e : extensions) numbers->add_extension_number(e->number());
        break;
      }
      default: Fail(rpc::Code::kUnimplemented, "The request is not supported.", response); break;
    }
    return response;
  }

  void ListServices(refl::ServerReflectionResponse& response) const {
    // The registry is locked for this request only, so the service never keeps it alive; once it
    // is gone the answer is 14.
    auto registry = registry_.lock();
    if (registry == nullptr) {
      Fail(rpc::Code::kUnavailable, "server is shutting down", response);
      return;
    }
    auto* list = response.mutable_list_services_response();
    for (const auto& [name, info] : registry->GetServiceInfo()) list->add_service()->set_name(name);  // map: sorted
  }

  static void Fail(rpc::Code code, const char* message, refl::ServerReflectionResponse& response) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int>(code));
    error->set_error_message(message);
  }

  // The file, then its imports depth first, each once.
  static void AddFile(const FileDescriptor* file, const char* not_found, refl::ServerReflectionResponse& response) {
    if (file == nullptr) {
      Fail(rpc::Code::kNotFound, not_found, response);
      return;
    }
    auto* files = response.mutable_file_descriptor_response();
    std::set<std::string> seen;
    std::vector<const FileDescriptor*> todo{file};
    while (!todo.empty()) {
      const FileDescriptor* f = todo.back();
      todo.pop_back();
      // Files are keyed by name, so a file imported along two paths is sent once.
      if (!seen.insert(f->name()).second) continue;
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      f->CopyJsonNameTo(&proto);  // CopyTo leaves json_name out
      files->add_file_descriptor_proto(proto.SerializeAsString());
      // Imports are pushed in reverse so the first one is popped next: for imports a, b the order
      // is the file, a with its imports, then b.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  }

  std::weak_ptr<const rpc::ServiceInfoProvider> registry_;
};

}  // namespace

void RegisterServerReflection(rpc::ServiceRegistrar& registrar,
                              std::weak_ptr<const rpc::ServiceInfoProvider> registry) {
  // One Reflection is shared by every copy of the handler; it has no mutable state, so calls on
  // many threads can use it at once.
  auto reflection = std::make_shared<const Reflection>(std::move(registry));
  rpc::ServiceDesc desc;
  desc.ServiceName = kReflectionServiceName;
  // Both streaming flags are true, making ServerReflectionInfo a bidirectional stream as the
  // reflection protocol defines it.
  desc.Streams.push_back({"ServerReflectionInfo",
                          [reflection](rpc::ServerStream& stream) { return reflection->Info(stream); }, true, true});
  desc.Metadata = "grpc/reflection/v1/reflection.proto";
  registrar.RegisterService(desc);
}

}  // namespace robot::grpctunnel
