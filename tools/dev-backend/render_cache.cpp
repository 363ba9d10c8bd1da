#include "render_cache.hpp"

#include "receipt_render.hpp"

RenderCache::Png RenderCache::lookup(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.png;
}

Result<RenderCache::Png> RenderCache::png(const std::string& jobId, int paperWidth, const std::string& bytes,
                                          const std::string& model) {
  Key key{jobId, paperWidth, model};
  {
    std::lock_guard lock(mu_);
    if (Png p = lookup(key)) return p;
  }
  // One drawing at a time; whoever waited may find the picture drawn meanwhile.
  std::lock_guard drawing(drawing_);
  {
    std::lock_guard lock(mu_);
    if (Png p = lookup(key)) return p;
  }
  ReceiptOptions options;
  options.paperWidth = paperWidth;
  options.model = receipt::parseModel(model);
  Result<std::string> drawnPng = receiptPng(renderReceipt(bytes, options));
  if (!drawnPng) return drawnPng.error();
  Png p = std::make_shared<const std::string>(std::move(*drawnPng));
  std::lock_guard lock(mu_);
  ++drawn_;
  if (p->size() > maxBytes_) return p;
  while (bytes_ + p->size() > maxBytes_ && !uses_.empty()) {
    auto old = entries_.find(uses_.back());
    bytes_ -= old->second.png->size();
    entries_.erase(old);
    uses_.pop_back();
  }
  uses_.push_front(key);
  entries_[key] = Entry{p, uses_.begin()};
  bytes_ += p->size();
  return p;
}

size_t RenderCache::drawn() const {
  std::lock_guard lock(mu_);
  return drawn_;
}
