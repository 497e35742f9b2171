#include "robotlib/configure/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "robotlib/base/file.h"

namespace robot::configure {

Result<std::string> LoadTrustStore(const std::string& path) {
  // A bundle is far below this; the bound keeps a wrong path from reading a disk image.
  constexpr size_t kMaxBundle = 64u << 20;
  auto text = ReadFile(path, kMaxBundle);
  if (!text.ok()) return text.error();

  std::string good;
  const std::string& pem = text.value();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return Error("credentials: failed to append certificates");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const size_t left = BIO_ctrl_pending(in.get());
    ERR_clear_error();
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      // No further block, or a malformed one (bad base64, no end line) that
      // has been read past: skip it and go on, as long as input was consumed.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      if (BIO_ctrl_pending(in.get()) == 0 || BIO_ctrl_pending(in.get()) >= left) break;
      continue;
    }
    const std::string block_name = name;
    if (block_name == "CERTIFICATE" || block_name == "X509 CERTIFICATE" || block_name == "TRUSTED CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = block_name == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of input leaves "no start line" in OpenSSL's queue; so may a bad block.
  ERR_clear_error();
  char* buf = nullptr;
  const long n = BIO_get_mem_data(out.get(), &buf);
  if (n <= 0) return Error("credentials: failed to append certificates");
  good.assign(buf, static_cast<size_t>(n));
  return good;
}

}  // namespace robot::configure
