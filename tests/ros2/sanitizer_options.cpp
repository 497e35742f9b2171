// Sanitizer settings of the DDS test binaries, for faults inside the
// uninstrumented Fast DDS library only; our own code stays fully checked.

extern "C" {

// Fast DDS 2.9.1 deletes its statistics reader through a base pointer of a
// different size (RTPSReader::~RTPSReader); ASan has no per-frame
// suppression for this check, so it is off in these binaries only.
const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

// ThreadSanitizer sees only part of the locking inside the uninstrumented
// library (some lock calls are inlined into our code from its headers), so
// it reports unlocks of "unlocked" mutexes and lock-order inversions between
// two of Fast DDS's own locks (PDP mutex, EDP rwlock). Only those two report
// kinds are suppressed, for that library; data races are not.
const char* __tsan_default_suppressions() {
  return "mutex:libfastrtps.so\n"
         "deadlock:libfastrtps.so\n";
}

}  // extern "C"
