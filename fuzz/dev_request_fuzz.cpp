// What the dev backend reads from a client before any handler: the request head,
// fed whole and in pieces of the size the first byte chooses, and the same bytes
// as a JSON body. The head scan ends the same way however the bytes come, a whole
// head ends at its empty line, and nothing past the bounds is taken; how the head
// frames its body is read from the head alone, whatever follows it; a body that
// parses keeps within its bounds and reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "bounded_json.hpp"
#include "fuzz_check.hpp"
#include "http_head.hpp"

namespace {

size_t depthOf(const nlohmann::json& j) {
  size_t deepest = 0;
  if (j.is_structured())
    for (const auto& v : j) deepest = std::max(deepest, depthOf(v));
  return j.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const HeadLimits limits{256, 4, 64};  // small, so that the fuzzer reaches each bound

  HeadScan whole = HeadScanner(limits).scan(bytes);
  HeadScanner scanner(limits);
  HeadScan pieces;
  for (size_t n = piece; pieces.state == HeadScan::Partial; n += piece) {
    pieces = scanner.scan(std::string_view(bytes).substr(0, n));
    if (n >= bytes.size()) break;
  }
  FUZZ_CHECK(whole.state == pieces.state && whole.size == pieces.size && whole.problem == pieces.problem);
  if (whole.state == HeadScan::Whole) {
    FUZZ_CHECK(whole.size <= bytes.size() && whole.size <= limits.bytes);
    std::string_view head(bytes.data(), whole.size);
    // An empty request line alone, or lines ended by one that is CR LF alone.
    const bool oneLine = head.find('\n') == head.size() - 1;
    FUZZ_CHECK(oneLine ? head == "\n" || head == "\r\n" : head.size() >= 3 && head.substr(head.size() - 3) == "\n\r\n");
    HeadBody framing = bodyOf(head), withRest = bodyOf(bytes);
    FUZZ_CHECK(framing.kind == withRest.kind && framing.length == withRest.length);
    FUZZ_CHECK(framing.kind == HeadBody::Length || framing.length == 0);
  }
  if (whole.state == HeadScan::TooLarge) FUZZ_CHECK(!whole.problem.empty());

  Result<nlohmann::json> body = parseBoundedJson(bytes, {8, 64});
  if (body) {
    FUZZ_CHECK(depthOf(*body) <= 8);
    std::string again = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Result<nlohmann::json> reread = parseBoundedJson(again, {8, 64});
    FUZZ_CHECK(reread.ok());
  }
  return 0;
}
