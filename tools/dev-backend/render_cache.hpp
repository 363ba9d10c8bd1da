// Receipt pictures for the dev backend's page, drawn once per job, paper
// width and printer model and kept, least recently used first out, within a bound on their bytes.
// One picture is drawn at a time, so that requests cannot take every core.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "errors.hpp"

class RenderCache {
 public:
  using Png = std::shared_ptr<const std::string>;
  static constexpr size_t kDefaultMaxBytes = 64 << 20;
  explicit RenderCache(size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}

  // The PNG of the job's ESC/POS `bytes` at `paperWidth` dots for the printer
  // `model` (a receipt::modelName; "" for the renderer's default), drawn when not kept.
  [[nodiscard]] Result<Png> png(const std::string& jobId, int paperWidth, const std::string& bytes,
                                const std::string& model = "");

  // How many pictures have been drawn so far (kept ones are not drawn again).
  size_t drawn() const;

 private:
  using Key = std::tuple<std::string, int, std::string>;
  struct Entry {
    Png png;
    std::list<Key>::iterator use;  // its place in uses_
  };
  Png lookup(const Key& key);  // under mu_

  const size_t maxBytes_;
  std::mutex drawing_;     // held while a picture is drawn
  mutable std::mutex mu_;  // guards everything below
  std::map<Key, Entry> entries_;
  std::list<Key> uses_;  // most recently used first
  size_t bytes_ = 0;
  size_t drawn_ = 0;
};
