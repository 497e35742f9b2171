// A throw-away PKI for TLS tests, made once per test binary by /usr/bin/openssl
// in a fresh temporary directory (removed when the binary ends).
//
//   const auto& pki = robot::testing::TestPki::Get();
//   PeerServer server({.tls = true});            // serves pki.server (localhost)
//   FakeEnv ca_env(pki.ca_pem);                  // support/fake_env.h
//   client.GetMetaClient(server.target(), ca_env);  // trusts the test CA
//
// Certificates are EC P-256, valid for two days. The server certificate names
// DNS:localhost and IP:127.0.0.1, so "localhost:<port>" and "127.0.0.1:<port>"
// both pass verification. Paths are absolute; `*_text` members hold the PEM.
// Get() is thread-safe; the members never change afterwards.
#pragma once

#include <string>

namespace robot::testing {

struct TestCert {
  std::string cert;       // PEM file path
  std::string key;        // PEM file path (unencrypted private key)
  std::string cert_text;  // PEM text
  std::string key_text;
};

struct TestPki {
  static const TestPki& Get();

  std::string dir;

  std::string ca_pem;  // the trusted test CA (a one-certificate bundle)
  std::string ca_text;
  TestCert server;               // localhost + 127.0.0.1, signed by the test CA
  TestCert other_name;           // DNS:other.invalid only, signed by the test CA
  std::string untrusted_ca_pem;  // a second CA that the product is never told to trust
  TestCert untrusted_server;     // localhost + 127.0.0.1, signed by the second CA

  // Trust-store files that must be refused or handled: a path that does not
  // exist, an empty file, text that holds no PEM at all, a bundle with only a
  // private key, and a bundle with a certificate block that does not parse
  // placed before the good CA.
  std::string missing_bundle;
  std::string empty_bundle;
  std::string garbage_bundle;
  std::string key_only_bundle;
  std::string broken_then_ca_bundle;
};

}  // namespace robot::testing
