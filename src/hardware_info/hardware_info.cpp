/*
 * Loads the hardware-information library at run time and wraps its handle. HardwareLibrary
 * resolves the entry points once, requiring create, destroy and get_uuid in that order, and
 * records why the library is unusable or the machine-id getter is missing. DefaultHardwareLibrary
 * keeps one such object for the whole process. HardwareInfo owns one created handle, checks the
 * library and the handle before each getter, and copies the texts it gets back. HexToUuid turns
 * the library's hexadecimal text into a 16-byte UUID, using hex-decoding error messages.
 */
#include "hardware_info/hardware_info.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

#include "robotlib/base/gofmt.h"
#include "robotlib/base/text.h"

namespace robot::hardware_info {

namespace {

constexpr const char* kUnavailable = "hardware library unavailable: ";

std::string DlErrorText() {
  const char* e = dlerror();
  // dlerror returns null when no error is recorded; the fallback text covers that.
  return e != nullptr ? e : "unknown dynamic loader error";
}

// dlsym with the error state cleared first, so a stale message from an
// earlier call is never taken for this symbol's.
template <typename F>
F Symbol(void* lib, const char* name, std::string* error) {
  dlerror();
  void* p = dlsym(lib, name);
  // A null symbol counts as missing even when dlerror records nothing.
  if (p == nullptr) {
    *error = DlErrorText();
    return nullptr;
  }
  return reinterpret_cast<F>(p);
}

std::string Copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Go's %#U of a byte: "U+002D '-'" for a printable one, "U+000A" otherwise.
std::string ByteRune(unsigned char b) {
  std::string out = fmt::format("U+{:04X}", b);
  // Printable means bytes 0x20 to 0x7E, and 0xA1 upward except U+00AD.
  const bool printable = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b != 0xAD);
  if (printable) {
    out += " '";
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A byte at 0x80 or above is code point U+0080 to U+00FF, written as two UTF-8 bytes; for
      // example, 0xE9 gives 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    out += "'";
  }
  return out;
}

Error InvalidByte(unsigned char b) { return Error("encoding/hex: invalid byte: " + ByteRune(b)); }

}  // namespace

HardwareLibrary::HardwareLibrary(const std::string& path) {
  // Never closed: handles and their texts may be in use on any thread until
  // the process ends.
  void* lib = dlopen(path.c_str(), RTLD_NOW);
  if (lib == nullptr) {
    error_ = Error(kUnavailable + DlErrorText());
    return;
  }
  std::string why;
  create_ = Symbol<decltype(create_)>(lib, "KestruneHardwareInformation_create", &why);
  // Chained lookups leave `why` holding the first missing symbol's error.
  if (create_ != nullptr) destroy_ = Symbol<decltype(destroy_)>(lib, "KestruneHardwareInformation_destroy", &why);
  if (destroy_ != nullptr) get_uuid_ = Symbol<decltype(get_uuid_)>(lib, "KestruneHardwareInformation_get_uuid", &why);
  // Any missing required symbol clears all three pointers, so an unavailable library holds no
  // usable entry points.
  if (get_uuid_ == nullptr) {
    create_ = nullptr;
    destroy_ = nullptr;
    error_ = Error(kUnavailable + why);
    return;
  }
  // The optional getters discard their errors and return "" when missing; only the machine id
  // keeps its reason.
  std::string ignored;
  get_machine_id_ = Symbol<decltype(get_machine_id_)>(lib, "KestruneHardwareInformation_get_machine_id", &why);
  if (get_machine_id_ == nullptr) machine_id_error_ = Error(kUnavailable + why);
  get_cpu_serial_number_ =
      Symbol<decltype(get_cpu_serial_number_)>(lib, "KestruneHardwareInformation_get_cpu_serial_number", &ignored);
  get_hardware_info_ =
      Symbol<decltype(get_hardware_info_)>(lib, "KestruneHardwareInformation_get_hardware_info", &ignored);
}

const HardwareLibrary& DefaultHardwareLibrary() {
  // A function-local static is initialised once, even across threads, and is never deleted, so it
  // outlives every handle.
  static const HardwareLibrary* library = new HardwareLibrary(kHardwareLibrary);  // never destroyed
  return *library;
}

HardwareInfo::HardwareInfo(const HardwareLibrary* library) : library_(library), obj(nullptr) {
  // obj stays null when the library is unavailable or create returns none; Unusable tells the two
  // apart.
  if (library_->available()) obj = library_->create_();
}

HardwareInfo::HardwareInfo(HardwareInfo&& other) noexcept
    : library_(other.library_), obj(std::exchange(other.obj, nullptr)) {}

HardwareInfo& HardwareInfo::operator=(HardwareInfo&& other) noexcept {
  if (this != &other) {
    Release();
    library_ = other.library_;
    obj = std::exchange(other.obj, nullptr);
  }
  return *this;
}

HardwareInfo::~HardwareInfo() { Release(); }

void HardwareInfo::Release() {
  // The field is cleared before destroy runs, so a handle is never destroyed twice.
  if (obj != nullptr) library_->destroy_(std::exchange(obj, nullptr));
}

Error HardwareInfo::Unusable() const {
  if (!library_->available()) return library_->error();
  if (obj == nullptr) return Error("hardware library: KestruneHardwareInformation_create returned no handle");
  return Error();
}

Result<Uuid> HardwareInfo::GetUuid() const {
  if (Error err = Unusable()) return err;
  return HexToUuid(Copy(library_->get_uuid_(obj)));
}

Result<Uuid> HardwareInfo::GetMachineId() const {
  if (Error err = Unusable()) return err;
  if (library_->get_machine_id_ == nullptr) return library_->machine_id_error_;
  return HexToUuid(Copy(library_->get_machine_id_(obj)));
}

std::string HardwareInfo::GetCpuSerialNumber() const {
  if (Unusable() || library_->get_cpu_serial_number_ == nullptr) return "";
  return Copy(library_->get_cpu_serial_number_(obj));
}

std::string HardwareInfo::GetHardwareInfo(const std::string& item) const {
  if (Unusable() || library_->get_hardware_info_ == nullptr) return "";
  return Copy(library_->get_hardware_info_(obj, item.c_str()));
}

HardwareInfo NewHardwareInfo(const HardwareLibrary& library) { return HardwareInfo(&library); }

Result<Uuid> HexToUuid(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // j indexes the second digit of each pair; the loop stops when fewer than two digits are left.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int hi = HexDigitValue(text[j - 1]);
    const int lo = HexDigitValue(text[j]);
    if (hi < 0) return InvalidByte(static_cast<unsigned char>(text[j - 1]));
    if (lo < 0) return InvalidByte(static_cast<unsigned char>(text[j]));
    // For example, "a5" gives the byte 0xA5.
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is the earlier fault than the odd length.
    if (HexDigitValue(text[j - 1]) < 0) {
      return InvalidByte(static_cast<unsigned char>(text[j - 1]));
    }
    return Error("encoding/hex: odd length hex string");
  }
  Uuid u;
  // For example, 30 digits give 15 bytes, which is rejected.
  if (bytes.size() != u.bytes.size()) return Errorf("invalid UUID (got %d bytes)", bytes.size());
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(bytes[i]);
  return u;
}

}  // namespace robot::hardware_info
