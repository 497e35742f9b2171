/*
 * Binds the test controls exported by a loaded hardware-information library build, so tests can
 * set its UUID text and mode, read its counters and reset it. The constructor loads the given
 * path, resolves each control symbol through Control, and then resets the library's state. Every
 * later call goes straight through the resolved function pointers.
 */
#include "peers/fake_hardware.h"

#include <dlfcn.h>

#include <stdexcept>

namespace robot::testing {

namespace {

// Looks up an exported symbol and casts it to the function-pointer type F. A missing symbol throws
// runtime_error naming it, so a wrong build fails at construction rather than at first use.
template <typename F>
F Control(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) throw std::runtime_error(std::string("stand-in hardware library lacks ") + name);
  return reinterpret_cast<F>(p);
}

}  // namespace

std::string FakeHardware::Path() { return ROBOT_FAKE_HARDWARE; }
std::string FakeHardware::PathWithoutGetUuid() { return ROBOT_FAKE_HARDWARE_NO_UUID; }
std::string FakeHardware::Dir() {
  const std::string p = Path();
  // Cuts at the last slash, so "/b/t/lib.so.3" gives "/b/t". For a path with no slash, rfind gives
  // npos and substr(0, npos) keeps the whole string.
  return p.substr(0, p.rfind('/'));
}

FakeHardware::FakeHardware(const std::string& path) {
  // RTLD_NOW resolves every symbol at load time, and the handle is never closed. dlopen of a path
  // that is already loaded returns that same object, so these controls act on the state that a
  // library user of the same path sees.
  void* lib = dlopen(path.c_str(), RTLD_NOW);  // kept open, like the product's
  if (lib == nullptr) throw std::runtime_error(std::string("cannot load the stand-in: ") + dlerror());
  set_uuid_ = Control<decltype(set_uuid_)>(lib, "KestruneFake_SetUuid");
  set_mode_ = Control<decltype(set_mode_)>(lib, "KestruneFake_SetMode");
  counters_ = Control<decltype(counters_)>(lib, "KestruneFake_Counters");
  reset_ = Control<decltype(reset_)>(lib, "KestruneFake_Reset");
  // Clears settings and counters left in the shared library state by earlier users.
  Reset();
}

void FakeHardware::SetUuid(const char* text) const { set_uuid_(text); }
void FakeHardware::SetMode(Mode mode) const { set_mode_(mode); }
FakeHardware::Counters FakeHardware::counters() const {
  Counters c;
  counters_(&c.creates, &c.destroys, &c.bad_destroys, &c.live);
  return c;
}
void FakeHardware::Reset() const { reset_(); }

}  // namespace robot::testing
