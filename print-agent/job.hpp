// The print job record, and reading it from the backend's answer.
#pragma once

#include <string>
#include <string_view>

#include "errors.hpp"

// One claimed print job, as the backend sends it.
struct Job {
  std::string ID;
  std::string Format;
  std::string RebateRef;
  std::string EscposBase64;  // the ESC/POS bytes in base64
  std::string CreatedAt;
};

// Reads a job with the JSON record reader (readJsonRecord): members matched by
// exact name, else without regard to case; later members win; null and
// unknown members leave the fields as they are.
[[nodiscard]] Result<Job> parseJob(std::string_view body);

// Reads a job exactly as parseJob does, with the same fields and error texts,
// without copying the payload: on success `body`'s buffer has become the
// job's EscposBase64 and `body` is left empty. On failure `body` is unchanged.
[[nodiscard]] Result<Job> readJob(std::string& body);
