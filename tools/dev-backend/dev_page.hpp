// The dev backend's page: its HTML, CSS, script and icon, kept as files of
// their own in page/ and embedded into the binary at build time
// (cmake/embed_files.cmake writes the source that holds them).
#pragma once

#include <span>
#include <string_view>

struct PageFile {
  std::string_view path;  // as served: "/" for index.html, else "/NAME"
  std::string_view type;  // its media type
  std::string_view body;
};

// Every file of the page.
std::span<const PageFile> pageFiles();
// The file served at `path`, or null.
const PageFile* pageFile(std::string_view path);
