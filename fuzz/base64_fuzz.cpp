// The base64 decoder on any text, and decode(encode(x)) == x, also with the
// line breaks that some encoders put in.
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<std::string> decoded = decodeBase64(text);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= text.size() / 4 * 3);
  } else {
    const std::string prefix = "illegal base64 data at input byte ";
    const std::string& message = decoded.error().text();
    FUZZ_CHECK(message.rfind(prefix, 0) == 0);
    FUZZ_CHECK(std::stoull(message.substr(prefix.size())) <= text.size());
  }

  std::string encoded = encodeBase64(text);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  Result<std::string> back = decodeBase64(encoded);
  FUZZ_CHECK(back.ok() && *back == text);

  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  back = decodeBase64(wrapped);
  FUZZ_CHECK(back.ok() && *back == text);
  return 0;
}
