// The stand-in for the robot platform's hardware-information library, and a
// handle on its test controls.
//
// tests/peers builds libkestrune-hardware.so.3 twice in the build tree (never
// installed): a full one, and one without KestruneHardwareInformation_get_uuid
// for the missing-symbol case. Both export the library's six functions and
// these controls:
//   - the UUID text that get_uuid returns (default: the stand-in's own variable
//     KESTRUNE_FAKE_HARDWARE_UUID, else "00112233444556678899aabbccddeeff");
//   - the mode: normal, create returns a null handle, get_uuid returns null;
//   - counters of creates and destroys, of destroys of an unknown or
//     already-destroyed handle, and of live handles.
// The stand-in is thread-safe.
//
// Unit tests load it by absolute path:
//   FakeHardware fake;                                    // the full build
//   hardware_info::HardwareLibrary lib(FakeHardware::Path());
//   fake.SetUuid("...");  auto info = NewHardwareInfo(lib);
// Whole-process tests put FakeHardware::Dir() on LD_LIBRARY_PATH so that the
// product's default name "libkestrune-hardware.so.3" resolves to it.
#pragma once

#include <string>

namespace robot::testing {

class FakeHardware {
 public:
  enum Mode { kNormal = 0, kNullHandle = 1, kNullText = 2 };
  struct Counters {
    int creates = 0;
    int destroys = 0;
    int bad_destroys = 0;
    int live = 0;
  };

  // Absolute paths of the two builds, and the full build's directory.
  static std::string Path();
  static std::string PathWithoutGetUuid();
  static std::string Dir();

  // Opens the controls of the library at `path` (the same copy that a
  // HardwareLibrary made from that path uses) and resets them.
  explicit FakeHardware(const std::string& path = Path());

  // nullptr: back to the default text.
  void SetUuid(const char* text) const;
  void SetMode(Mode mode) const;
  Counters counters() const;
  void Reset() const;

 private:
  void (*set_uuid_)(const char*);
  void (*set_mode_)(int);
  void (*counters_)(int*, int*, int*, int*);
  void (*reset_)();
};

}  // namespace robot::testing
