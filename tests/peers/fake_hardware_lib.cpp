// The stand-in libkestrune-hardware.so.3 (see fake_hardware.h).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "hardware_info/kestrune_hardware.h"

// The opaque handle. Its strings live as long as the handle, so pointers returned by the getters
// stay valid until destroy; item_value is replaced by the next get_hardware_info call on the same
// handle.
struct KestruneHardwareInformation {
  std::string uuid;
  std::string machine_id;
  std::string cpu_serial;
  std::string item_value;
};

namespace {

// Guards the globals below. The machine-id, CPU-serial and item getters read only the handle and
// take no lock.
std::mutex mu;
// Every handle created and not yet destroyed. Destroy uses it to tell real handles from unknown or
// repeated ones, and its size is the live count.
std::set<KestruneHardwareInformation*> live;
std::string uuid_text;
// Separates an explicitly set empty text from no text at all.
bool uuid_set = false;
// Values match FakeHardware::Mode: 1 makes create return null, 2 makes get_uuid return null.
int mode = 0;
int creates = 0;
int destroys = 0;
int bad_destroys = 0;

// Called with mu held. The text set through SetUuid wins, then the environment variable, then the
// built-in default.
std::string UuidText() {
  if (uuid_set) return uuid_text;
  const char* env = std::getenv("KESTRUNE_FAKE_HARDWARE_UUID");
  return env != nullptr ? env : "00112233444556678899aabbccddeeff";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) KestruneHardwareInformation* KestruneHardwareInformation_create(void) {
  std::lock_guard lock(mu);
  if (mode == 1) return nullptr;
  // The UUID text is copied into the handle at create time, so a later SetUuid affects only
  // handles created afterwards.
  auto* h = new KestruneHardwareInformation{UuidText(), "ffeeddccbbaa99887766554433221100", "fake-cpu-0001", ""};
  live.insert(h);
  ++creates;
  return h;
}

__attribute__((visibility("default"))) void KestruneHardwareInformation_destroy(KestruneHardwareInformation* h) {
  std::lock_guard lock(mu);
  // A null pointer, an unknown pointer and a second destroy of the same handle each count as bad
  // and free nothing; erase returning 0 covers the last two.
  if (h == nullptr || live.erase(h) == 0) {
    ++bad_destroys;
    return;
  }
  ++destroys;
  delete h;
}

#ifndef FAKE_HARDWARE_NO_GET_UUID
__attribute__((visibility("default"))) const char* KestruneHardwareInformation_get_uuid(
    KestruneHardwareInformation* h) {
  std::lock_guard lock(mu);
  // Mode 2 returns null even for a valid handle.
  if (mode == 2 || h == nullptr) return nullptr;
  return h->uuid.c_str();
}
#endif

__attribute__((visibility("default"))) const char* KestruneHardwareInformation_get_machine_id(
    KestruneHardwareInformation* h) {
  return h != nullptr ? h->machine_id.c_str() : nullptr;
}

__attribute__((visibility("default"))) const char* KestruneHardwareInformation_get_cpu_serial_number(
    KestruneHardwareInformation* h) {
  return h != nullptr ? h->cpu_serial.c_str() : nullptr;
}

__attribute__((visibility("default"))) const char* KestruneHardwareInformation_get_hardware_info(
    KestruneHardwareInformation* h, const char* item) {
  if (h == nullptr || item == nullptr) return nullptr;
  // Each call overwrites the handle's item_value; for item "serial" the result is
  // "value-of-serial".
  h->item_value = std::string("value-of-") + item;
  return h->item_value.c_str();
}

// Test controls.
__attribute__((visibility("default"))) void KestruneFake_SetUuid(const char* text) {
  std::lock_guard lock(mu);
  // A null text clears the override and falls back to the environment or default text.
  uuid_set = text != nullptr;
  uuid_text = text != nullptr ? text : "";
}

__attribute__((visibility("default"))) void KestruneFake_SetMode(int m) {
  std::lock_guard lock(mu);
  mode = m;
}

__attribute__((visibility("default"))) void KestruneFake_Counters(int* c, int* d, int* bad, int* live_handles) {
  std::lock_guard lock(mu);
  *c = creates;
  *d = destroys;
  *bad = bad_destroys;
  *live_handles = static_cast<int>(live.size());
}

// Settings and the three counters return to their start values, but handles still alive stay in
// the live set, so the live count is unchanged.
__attribute__((visibility("default"))) void KestruneFake_Reset(void) {
  std::lock_guard lock(mu);
  uuid_set = false;
  uuid_text.clear();
  mode = 0;
  creates = destroys = bad_destroys = 0;
}

}  // extern "C"
