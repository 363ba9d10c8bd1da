// Start-up: options, logger, reset, pairing, configuration, printer and the poll loop.
#pragma once

#include <string>
#include <string_view>

// The backend base URL for pairing and for filling an empty stored backend:
// the option's value, else TARNWICK_BACKEND, else the built-in address; the
// first two without trailing "/".
std::string resolveBackend(std::string_view option);
