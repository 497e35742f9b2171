# Code generation for .proto files with protoc and grpc_cpp_plugin.
#
# robot_protobuf_generate(OUT_VAR <var> ROOT <dir> [IMPORT <dir...>]
#                         [MESSAGES <file...>] [SERVICES <file...>])
#
# Each file is named relative to ROOT; that path is also its descriptor name
# ("utils/uuid.proto"), which the version lookup and reflection look files up
# by. IMPORT adds further roots for imports (a test schema importing ours).
# MESSAGES get --cpp_out only; SERVICES also get gRPC stubs. Output goes to
# ${CMAKE_CURRENT_BINARY_DIR}/gen, which includers put on their include path
# (generated code includes its imports as "utils/uuid.pb.h"). <var> receives
# the generated sources and headers.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

function(robot_protobuf_generate)
  cmake_parse_arguments(P "" "OUT_VAR;ROOT" "IMPORT;MESSAGES;SERVICES" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen})
  set(roots -I ${P_ROOT})
  foreach(dir IN LISTS P_IMPORT)
    list(APPEND roots -I ${dir})
  endforeach()
  # A changed import can change what a file's code refers to: regenerate all.
  set(inputs)
  foreach(f IN LISTS P_MESSAGES P_SERVICES)
    list(APPEND inputs ${P_ROOT}/${f})
  endforeach()
  set(outputs)
  foreach(f IN LISTS P_MESSAGES P_SERVICES)
    string(REGEX REPLACE "\\.proto$" "" base ${f})
    set(outs ${gen}/${base}.pb.cc ${gen}/${base}.pb.h)
    set(args --cpp_out=${gen})
    if(f IN_LIST P_SERVICES)
      list(APPEND outs ${gen}/${base}.grpc.pb.cc ${gen}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} ${args} ${roots} ${P_ROOT}/${f}
      DEPENDS ${inputs} ${Protobuf_PROTOC_EXECUTABLE}
      COMMENT "protoc ${f}"
      VERBATIM)
    list(APPEND outputs ${outs})
  endforeach()
  # Generated code is not ours to keep warning-free, and it is the slowest part
  # of the build: without debug information and at -O1 it compiles in about
  # half the time (serialization speed does not matter at our call rates).
  set_source_files_properties(${outputs} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w;-g0;-O1")
  set(${P_OUT_VAR} ${outputs} PARENT_SCOPE)
endfunction()

# The identifier protoc gives a file's descriptor table ("utils/uuid.proto" ->
# "descriptor_table_utils_2fuuid_2eproto"): every character other than a
# letter or digit becomes "_" and its hex code.
function(robot_protobuf_table_name file out_var)
  string(REPLACE "_" "_5f" id ${file})
  string(REPLACE "/" "_2f" id ${id})
  string(REPLACE "." "_2e" id ${id})
  string(REPLACE "-" "_2d" id ${id})
  if(NOT id MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "schema file name with unexpected characters: ${file}")
  endif()
  set(${out_var} descriptor_table_${id} PARENT_SCOPE)
endfunction()
