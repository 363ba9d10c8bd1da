// Secrets (tokens, pairing codes, page nonces) from the operating system's
// random source: getrandom on Linux, arc4random_buf on macOS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors.hpp"

// Fills `out` with `n` bytes that no earlier output predicts.
[[nodiscard]] Status secureRandom(void* out, size_t n);

// `n` characters drawn evenly from `alphabet`, whose size must divide 256.
[[nodiscard]] Result<std::string> secureRandomText(std::string_view alphabet, size_t n);
