// Reads any input as a job body with the job reader and with the record
// reader, which must agree on the outcome, every field and every error text;
// and decodes any input, and any payload both read, as base64 both into a new
// string and in place, which must agree too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "base64.hpp"
#include "job.hpp"

namespace {

void check(bool agree) {
  if (!agree) std::abort();
}

void compareDecoders(const std::string& text) {
  Result<std::string> copy = decodeBase64(text);
  Result<std::string> inPlace = decodeBase64InPlace(std::string(text));
  check(copy.ok() == inPlace.ok());
  check(copy.ok() ? *copy == *inPlace : copy.error().text() == inPlace.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  compareDecoders(text);

  Result<Job> general = parseJob(text);
  std::string body = text;
  Result<Job> fast = readJob(body);
  check(general.ok() == fast.ok());
  if (!general.ok()) {
    check(fast.error().text() == general.error().text());
    check(body == text);
    return 0;
  }
  check(fast->ID == general->ID);
  check(fast->Format == general->Format);
  check(fast->RebateRef == general->RebateRef);
  check(fast->EscposBase64 == general->EscposBase64);
  check(fast->CreatedAt == general->CreatedAt);
  check(body.empty());
  compareDecoders(general->EscposBase64);
  return 0;
}
