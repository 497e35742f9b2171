// ASan settings of the DDS test binaries, for a fault inside the
// uninstrumented Fast DDS library only; our own code stays fully checked.
// (ThreadSanitizer's third-party suppressions are in tests/support/test_main.cpp.)

extern "C" {

// Fast DDS 2.9.1 deletes its statistics reader through a base pointer of a
// different size (RTPSReader::~RTPSReader); ASan has no per-frame
// suppression for this check, so it is off in these binaries only.
const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

}  // extern "C"
