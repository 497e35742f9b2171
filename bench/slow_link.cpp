// A slow link on loopback: forwards 127.0.0.1:<listen port> to
// 127.0.0.1:UPSTREAM_PORT, each direction delayed by DELAY_MS.
// Usage: slow_link UPSTREAM_PORT DELAY_MS
// Prints the listening port on one line, then forwards until standard input
// closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peers/counting_proxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s UPSTREAM_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  robot::testing::CountingProxy proxy(std::atoi(argv[1]), std::chrono::milliseconds(std::atoi(argv[2])));
  std::printf("%d\n", proxy.port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
