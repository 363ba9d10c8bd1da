#include "secure_random.hpp"

#include <cerrno>
#include <cstdlib>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <stdlib.h>
#else
#error "no random source known for this system"
#endif

Status secureRandom(void* out, size_t n) {
#if defined(__linux__)
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Blocks only until the kernel's pool is first seeded, early in boot.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
#else
  ::arc4random_buf(out, n);
#endif
  return okStatus();
}

Result<std::string> secureRandomText(std::string_view alphabet, size_t n) {
  // A byte taken modulo a size that divides 256 gives every character the same chance.
  if (alphabet.empty() || 256 % alphabet.size() != 0)
    return Error("secure random text: an alphabet of " + std::to_string(alphabet.size()) +
                 " characters would favour some");
  std::string out(n, '\0');
  TRY(secureRandom(out.data(), n));
  for (char& c : out) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return out;
}
