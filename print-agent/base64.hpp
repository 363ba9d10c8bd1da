// Decoding of base64 text.
#pragma once

#include <string>
#include <string_view>

#include "errors.hpp"

// Decodes base64 of the standard alphabet, padded with "=" to whole groups of
// four; carriage returns and line feeds are skipped anywhere. A fault gives
// "illegal base64 data at input byte N", N counting every byte of text from 0.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);
// The same, decoding in place: the bytes take over the text's own buffer, so a
// payload is never held twice.
[[nodiscard]] Result<std::string> decodeBase64InPlace(std::string&& text);

// Encodes bytes as padded base64 of the standard alphabet, as a backend sends jobs.
std::string encodeBase64(std::string_view bytes);
