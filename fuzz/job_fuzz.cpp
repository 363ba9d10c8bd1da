// Reads any input as a job body with the job reader and with the record
// reader, which must agree on the outcome, every field and every error text;
// and decodes any input, and any payload both read, as base64 both into a new
// string and in place, which must agree too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base64.hpp"
#include "fuzz_check.hpp"
#include "job.hpp"

namespace {

void compareDecoders(const std::string& text) {
  Result<std::string> copy = decodeBase64(text);
  Result<std::string> inPlace = decodeBase64InPlace(std::string(text));
  FUZZ_CHECK(copy.ok() == inPlace.ok());
  FUZZ_CHECK(copy.ok() ? *copy == *inPlace : copy.error().text() == inPlace.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  compareDecoders(text);

  Result<Job> general = parseJob(text);
  std::string body = text;
  Result<Job> fast = readJob(body);
  FUZZ_CHECK(general.ok() == fast.ok());
  if (!general.ok()) {
    FUZZ_CHECK(fast.error().text() == general.error().text());
    FUZZ_CHECK(body == text);
    return 0;
  }
  FUZZ_CHECK(fast->ID == general->ID);
  FUZZ_CHECK(fast->Format == general->Format);
  FUZZ_CHECK(fast->RebateRef == general->RebateRef);
  FUZZ_CHECK(fast->EscposBase64 == general->EscposBase64);
  FUZZ_CHECK(fast->CreatedAt == general->CreatedAt);
  FUZZ_CHECK(body.empty());
  compareDecoders(general->EscposBase64);
  return 0;
}
