#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// gRPC resolves names through c-ares; Debian 12's c-ares 1.18.1 leaks the name
// it reads from /etc/hosts on every lookup of "localhost" (10 bytes each).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork from a process that may hold threads (pools, loggers).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
