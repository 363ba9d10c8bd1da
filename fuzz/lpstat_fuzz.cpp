// The parsers of `lpstat -p` and `lpstat -d` output, and the thermal keyword
// search over the queues they find.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "printer.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& queue : parseQueueList(text)) {
    // One field of a "printer " line: not empty, no white space around or in it.
    FUZZ_CHECK(!queue.empty());
    FUZZ_CHECK(fields(queue).size() == 1 && fields(queue)[0] == queue);
    FUZZ_CHECK(text.find(queue) != std::string_view::npos);
    std::string lower = toLower(queue);
    for (std::string_view keyword : thermalKeywords) (void)lower.find(keyword);
  }

  if (std::optional<std::string> queue = parseDefaultDestination(text)) {
    FUZZ_CHECK(!queue->empty());
    FUZZ_CHECK(trimSpace(*queue) == *queue);
    FUZZ_CHECK(text.find("system default destination:") != std::string_view::npos);
  }
  return 0;
}
