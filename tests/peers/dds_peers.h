// The two DDS peers and the private network the DDS tests run in.
//
// Peer A (cyclone_peer) is CycloneDDS with its own serializer, following the
// Cyclone middleware's conventions; peer B (fastdds_peer) is Fast DDS
// following the Fast DDS middleware's. Both print one line per event; see the
// comment at the top of each source for their commands.
//
// Every DDS test binary runs under netns-run (its CTest launcher): a private
// network namespace with only a multicast loopback, and a private /dev/shm for
// Fast DDS's shared-memory transport. PrivateNetworkProblem() fails a test
// that was started without it, so no discovery traffic reaches a real network
// and concurrent runs never meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace robot::testing {

// The domain the launcher chose for this test (ROS_DOMAIN_ID), else 91.
uint32_t TestDomain();

// Options to run peer A or B with `args` on `domain`.
ProcessOptions CyclonePeer(const std::vector<std::string>& args, uint32_t domain);
ProcessOptions FastDdsPeer(const std::vector<std::string>& args, uint32_t domain);

// Empty when this process is in a private network namespace (no interface but
// "lo" and the tests' own "rbt*" links) with a /dev/shm of its own; else why
// not.
std::string PrivateNetworkProblem();

// Runs `script` with /bin/sh (ip commands inside the namespace); "" or the error.
std::string Shell(const std::string& script);

// "hex:<lower-case hex>" of raw bytes, as the peers print texts.
std::string PeerHex(const std::string& bytes);

}  // namespace robot::testing
