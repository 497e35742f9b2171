// Binding to the robot platform's hardware-information library.
//
// The library is loaded at run time with dlopen, so that a robot (or a
// developer machine) without it still runs every other part of the service:
// only the identity queries fail, with "hardware library unavailable: <why>".
// A library is opened once and never closed.
#pragma once

#include <string>
#include <string_view>

#include "hardware_info/kestrune_hardware.h"
#include "hardware_info/uuid.h"
#include "robotlib/base/error.h"

namespace robot::hardware_info {

inline constexpr const char* kHardwareLibrary = "libkestrune-hardware.so.3";

// One loaded copy of the library and its entry points. Immutable once made,
// so one instance serves every thread.
class HardwareLibrary {
 public:
  // dlopen(path, RTLD_NOW). `create`, `destroy` and `get_uuid` are required:
  // when the file or one of them is missing, available() is false and error()
  // says why. The three other getters are optional.
  explicit HardwareLibrary(const std::string& path);
  HardwareLibrary(const HardwareLibrary&) = delete;
  HardwareLibrary& operator=(const HardwareLibrary&) = delete;
  // The library stays loaded: handles may outlive this object.
  ~HardwareLibrary() = default;

  bool available() const { return !error_; }
  // "hardware library unavailable: <dlerror text>", or nil.
  const Error& error() const { return error_; }

 private:
  friend class HardwareInfo;

  Error error_;
  Error machine_id_error_;
  decltype(&KestruneHardwareInformation_create) create_ = nullptr;
  decltype(&KestruneHardwareInformation_destroy) destroy_ = nullptr;
  decltype(&KestruneHardwareInformation_get_uuid) get_uuid_ = nullptr;
  decltype(&KestruneHardwareInformation_get_machine_id) get_machine_id_ = nullptr;
  decltype(&KestruneHardwareInformation_get_cpu_serial_number) get_cpu_serial_number_ = nullptr;
  decltype(&KestruneHardwareInformation_get_hardware_info) get_hardware_info_ = nullptr;
};

// The process's library, loaded by its name (the dynamic loader's search path
// applies) on first use. Thread-safe.
const HardwareLibrary& DefaultHardwareLibrary();

// One library handle. Move-only: the handle has one owner, and `destroy` runs
// exactly once, when the owner is destroyed, and only for a handle that
// `create` actually returned. One object is used by one thread at a time;
// different objects may be used on different threads at once.
class HardwareInfo {
 public:
  HardwareInfo(HardwareInfo&& other) noexcept;
  HardwareInfo& operator=(HardwareInfo&& other) noexcept;
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;
  ~HardwareInfo();

  // The robot's UUID from the library's 32-digit text (HexToUuid). On error
  // the value is the nil UUID: the library is unavailable, `create` gave no
  // handle, or the text does not convert.
  Result<Uuid> GetUuid() const;
  // The machine id, converted the same way.
  Result<Uuid> GetMachineId() const;
  // Copies of the library's texts; "" when unavailable.
  std::string GetCpuSerialNumber() const;
  std::string GetHardwareInfo(const std::string& item) const;

 private:
  friend HardwareInfo NewHardwareInfo(const HardwareLibrary& library);
  explicit HardwareInfo(const HardwareLibrary* library);
  Error Unusable() const;
  void Release();

  const HardwareLibrary* library_;
  KestruneHardwareInformation* obj;
};

// Creates a handle. With an unavailable library the object holds none and
// its getters report the library's error.
HardwareInfo NewHardwareInfo(const HardwareLibrary& library = DefaultHardwareLibrary());

// 32 hexadecimal digits (either case) to a UUID, taken unchanged: no
// trimming, no dashes, no braces. Errors, with the nil UUID:
//   "encoding/hex: invalid byte: U+002D '-'" for the first non-digit, read
//   from the left in pairs (printable characters are shown in quotes);
//   "encoding/hex: odd length hex string";
//   "invalid UUID (got %d bytes)" when the digits give other than 16 bytes.
Result<Uuid> HexToUuid(std::string_view text);

}  // namespace robot::hardware_info
