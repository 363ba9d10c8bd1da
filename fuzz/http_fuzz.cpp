// The header and body callbacks of an HTTP transfer, fed as libcurl feeds them:
// header lines, then pieces of the body, under a body limit.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http.hpp"

// The input: two bytes of body limit, then records of one kind byte (even: a
// header line, odd: a piece of body), one length byte and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t limit = static_cast<size_t>(data[0]) << 8 | data[1];
  HttpCallbackProbe probe(limit);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (rest.size() >= 2 && !probe.stopped()) {
    bool header = (static_cast<unsigned char>(rest[0]) & 1) == 0;
    size_t n = std::min<size_t>(static_cast<unsigned char>(rest[1]), rest.size() - 2);
    std::string_view piece = rest.substr(2, n);
    rest.remove_prefix(2 + n);
    size_t before = probe.bodySize();
    size_t taken = header ? probe.header(piece) : probe.body(piece);
    // Either the whole piece, or a stop of the transfer.
    FUZZ_CHECK(taken == piece.size() || (taken == 0 && probe.stopped()));
    FUZZ_CHECK(probe.bodySize() <= limit);
    if (!header && taken == piece.size()) FUZZ_CHECK(probe.bodySize() == before + piece.size());
    FUZZ_CHECK(probe.status() >= -999 && probe.status() <= 999);
  }
  return 0;
}
