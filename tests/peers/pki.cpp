/*
 * Builds the test PKI once per process: two self-signed CAs, three leaf certificates signed by
 * them, and several malformed trust-store files, all in one temporary directory. Each openssl step
 * runs as a child process with that directory as its working directory, so the relative file names
 * in its arguments resolve there. Get keeps both the directory and the result in function-local
 * statics, so the files outlive every test and concurrent first callers still initialise only
 * once.
 */
#include "peers/pki.h"

#include <stdexcept>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace robot::testing {

namespace {

// Runs openssl with the given arguments in dir, with each run capped at 60 seconds. A non-zero
// exit throws with the full command line and its stderr.
void OpenSsl(const std::string& dir, std::vector<std::string> args) {
  ProcessOptions o;
  o.path = "/usr/bin/openssl";
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.timeout = std::chrono::seconds(60);
  const ProcessResult r = RunProcess(o);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : o.argv) cmd += a + " ";
    throw std::runtime_error("test PKI: " + cmd + "failed: " + r.err);
  }
}

void NewCa(const std::string& dir, const std::string& name) {
  // Self-signed EC P-256 certificate with an unencrypted key (-nodes), written as <name>.pem and
  // <name>.key, with subject CN=<name>.
  OpenSsl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                name + ".key", "-out", name + ".pem", "-subj", "/CN=" + name, "-days", "2"});
}

TestCert NewCert(const TempDir& dir, const std::string& name, const std::string& ca, const std::string& cn,
                 const std::string& san) {
  // First makes the leaf's key and signing request. The subjectAltName is then supplied through an
  // extension file at the signing step.
  OpenSsl(dir.path(), {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
  dir.Write(name + ".ext", "subjectAltName=" + san + "\n");
  // -CAcreateserial creates a serial file next to the CA on first use, and later signatures reuse
  // it.
  OpenSsl(dir.path(), {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                       "-CAcreateserial", "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext"});
  // Paths first, then the PEM text read back from those files.
  TestCert c{dir / (name + ".pem"), dir / (name + ".key"), "", ""};
  c.cert_text = ReadAll(c.cert);
  c.key_text = ReadAll(c.key);
  return c;
}

TestPki Make(const TempDir& dir) {
  TestPki p;
  p.dir = dir.path();
  NewCa(p.dir, "ca");
  // Must exist before untrusted_server below, which is signed with this CA's key.
  NewCa(p.dir, "untrusted-ca");
  p.ca_pem = dir / "ca.pem";
  p.ca_text = ReadAll(p.ca_pem);
  p.untrusted_ca_pem = dir / "untrusted-ca.pem";
  p.server = NewCert(dir, "server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
  p.other_name = NewCert(dir, "other", "ca", "other.invalid", "DNS:other.invalid");
  p.untrusted_server = NewCert(dir, "untrusted-server", "untrusted-ca", "localhost", "DNS:localhost,IP:127.0.0.1");

  // Only a path; nothing is created there.
  p.missing_bundle = dir / "no-such-dir/ca-certificates.crt";
  p.empty_bundle = dir.Write("empty.crt", "");
  p.garbage_bundle = dir.Write("garbage.crt", "this is not a certificate bundle\n\x01\x02\xff\n");
  // Holds valid PEM, but only a private key block.
  p.key_only_bundle = dir.Write("key-only.crt", p.server.key_text);
  // Valid PEM framing and base64, but the content is no certificate.
  p.broken_then_ca_bundle = dir.Write("broken-then-ca.crt",
                                      "-----BEGIN CERTIFICATE-----\n"
                                      "bm90IGEgY2VydGlmaWNhdGUsIGp1c3QgdGV4dA==\n"
                                      "-----END CERTIFICATE-----\n" +
                                          p.ca_text);
  return p;
}

}  // namespace

const TestPki& TestPki::Get() {
  static const TempDir dir;
  static const TestPki pki = Make(dir);
  return pki;
}

}  // namespace robot::testing
