// Pairing: exchanging a pairing code for an agent token, interactively on
// the console or directly from the command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "errors.hpp"

// The first-run dialogue: instructions, the code prompt, the request, and the
// success lines; gives the new configuration, already stored.
Result<Config> pair(std::string_view backend);
// Pairs with the code without any console output; gives the new configuration, already stored.
Result<Config> pairWithCode(std::string_view backend, std::string_view code);
// Prompts on standard output until standard input gives a code of at least 6 bytes.
Result<std::string> promptCode();

// Fills `buf` of `size` bytes with the host name, as gethostname(3) does: 0 on success.
using HostNameCall = std::function<int(char* buf, size_t size)>;
// The name the agent pairs under: the host name that `call` reports, "Print Agent" when
// it is empty or cannot be read.
std::string pairingName(const HostNameCall& call);

// Trims Unicode white space, removes blanks and hyphen-minus, maps to upper case.
std::string normalizeCode(std::string_view code);

// `answer` with "***" in place of the value of every member whose name holds
// "token" in any case, and of every occurrence of `token` when it is not empty;
// read loosely, so that it also works on an answer that is not valid JSON.
std::string maskToken(std::string_view answer, std::string_view token);
