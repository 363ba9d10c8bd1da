#include "dev_page.hpp"

const PageFile* pageFile(std::string_view path) {
  for (const PageFile& f : pageFiles())
    if (f.path == path) return &f;
  return nullptr;
}
