// JSON request bodies parsed within bounds that the parser checks as it goes,
// so that a body nested a million deep or holding millions of values is refused
// at the first value past the bound, before it takes any memory to speak of.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "errors.hpp"

struct JsonBounds {
  size_t depth = 64;      // arrays and objects inside one another
  size_t values = 10000;  // values of any kind, containers and keys' values alike
};

// The text as a JSON value; an error names what the text is not or which bound it passed.
[[nodiscard]] Result<nlohmann::json> parseBoundedJson(std::string_view text, JsonBounds bounds = {});
