// A store's answer to each S3 operation, as the client collects and judges it:
// header lines through the header callback, the body through the write
// callback, a non-2xx status through the <Error> reader, a 2xx one through the
// operation's verdict.
//
// Input: byte 0 picks the operation, byte 1 the status, then the header lines
// ("\n"-ended, as libcurl hands them over one by one), a NUL, and the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "s3/answers.h"

namespace {

constexpr std::array<long, 16> kStatuses = {200, 204, 206, 299, 100, 301, 304, 400,
                                            403, 404, 409, 429, 500, 502, 503, 504};

robot::s3::Verdict Judge(uint8_t op, const robot::s3::Answer& a) {
  switch (op % 4) {
    case 0: {
      robot::s3::S3Meta meta;
      auto v = robot::s3::JudgeHead(a, meta);
      if (!v.err) FUZZ_CHECK(meta.ContentLength >= 0 && !meta.Etag.empty());
      return v;
    }
    case 1: {
      std::string upload_id;
      auto v = robot::s3::JudgeCreate(a, upload_id);
      if (!v.err) FUZZ_CHECK(!upload_id.empty());
      return v;
    }
    case 2: {
      std::string etag;
      auto v = robot::s3::JudgePart(a, etag);
      if (!v.err) FUZZ_CHECK(!etag.empty());
      return v;
    }
    default: {
      std::string version;
      return robot::s3::JudgeComplete(a, version);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  robot::s3::Answer a;
  a.status = kStatuses[data[1] % kStatuses.size()];
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t nul = rest.find('\0');
  std::string_view head = std::string_view(rest).substr(0, nul);
  while (!head.empty()) {
    const size_t end = head.find('\n');
    const size_t n = end == std::string_view::npos ? head.size() : end + 1;
    std::string line(head.substr(0, n));
    FUZZ_CHECK(robot::s3::OnHeader(line.data(), 1, line.size(), &a) == line.size());
    head.remove_prefix(n);
  }
  if (nul != std::string::npos) {
    std::string body = rest.substr(nul + 1);
    FUZZ_CHECK(robot::s3::OnBody(body.data(), 1, body.size(), &a) == body.size());
  }
  const robot::s3::Verdict v = a.status < 200 || a.status > 299 ? robot::s3::StoreError("Fuzz", a) : Judge(op, a);
  if (a.status < 200 || a.status > 299) FUZZ_CHECK(v.err);
  if (v.err) FUZZ_CHECK(!v.err.message().empty());
  return 0;
}
