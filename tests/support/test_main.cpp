#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// gRPC resolves names through c-ares; Debian 12's c-ares 1.18.1 leaks the name
// it reads from /etc/hosts on every lookup of "localhost" (10 bytes each).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer, for the uninstrumented Debian libraries only; our own code
// stays fully checked. (gRPC is not here: its uninstrumented event engine
// gives reports everywhere, so tests that make gRPC calls are not run under
// TSan; the threaded parts they use are, through their own tests.)
//  - Fast DDS: TSan sees only part of its locking (some lock calls are inlined
//    into our code from its headers), so it reports unlocks of "unlocked"
//    mutexes and inversions between two of its own locks (PDP mutex, EDP
//    rwlock). Those two report kinds are suppressed for it; data races are not.
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:libfastrtps.so\n"
         "deadlock:libfastrtps.so\n";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork from a process that may hold threads (pools, loggers).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
