#include "receipt_page.hpp"

#include <algorithm>

namespace receipt {

void PageCanvas::setArea(const escpos::Area& a, escpos::Direction direction) {
  int x = std::clamp(a.x, 0, paperWidth_ - 1);
  int y = std::clamp(a.y, 0, kMaxPageLength - 1);
  int w = a.width > 0 ? std::min(a.width, paperWidth_ - x) : paperWidth_ - x;
  int h = a.height > 0 ? std::min(a.height, kMaxPageLength - y) : std::min(kDefaultPageLength, kMaxPageLength - y);
  area_ = {x, y, w, h};
  areaSet_ = a.width > 0 && a.height > 0;
  direction_ = direction;
  y_ = 0;
  positioned_ = false;
}

void PageCanvas::ensureRows(int rows) {
  if (rows <= rows_) return;
  rows = std::min(kMaxPageLength, std::max(rows, std::min(kMaxPageLength, rows_ * 2)));
  dots_.resize(static_cast<size_t>(rows) * paperWidth_, kPaper);
  rows_ = rows;
}

void PageCanvas::clearArea() {
  for (int y = area_.y; y < std::min(rows_, area_.y + area_.height); ++y)
    std::fill_n(dots_.begin() + static_cast<ptrdiff_t>(y) * paperWidth_ + area_.x, area_.width, kPaper);
  y_ = 0;
  positioned_ = false;
}

void PageCanvas::clear() {
  std::fill(dots_.begin(), dots_.end(), kPaper);
  usedRows_ = 0;
  y_ = 0;
  positioned_ = false;
}

int PageCanvas::printedRows() const {
  bool downward = direction_ == escpos::Direction::LeftToRight && !areaSet_;
  return downward ? usedRows_ : std::max(usedRows_, area_.y + area_.height);
}

int PageCanvas::lineTop(int height, int advance, int* usable) {
  int top = y_;
  positioned_ = false;
  y_ = std::min(y_ + std::max(height, advance), kMaxPageLength);
  *usable = height;
  return top;
}

void PageCanvas::moveY(int dots, bool relative) {
  int y = relative ? y_ + dots : dots;
  if (y >= 0 && y < (across() ? area_.height : area_.width)) {
    y_ = y;
    positioned_ = true;
  }
}

void PageCanvas::standOn(int height) {
  if (positioned_) y_ = std::max(0, y_ - height);
  positioned_ = false;
}

void PageCanvas::set(int x, int y, uint8_t dot) {
  int w = width(), h = across() ? area_.height : area_.width;
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  int px = 0, py = 0;
  switch (direction_) {
    case escpos::Direction::LeftToRight: px = x, py = y; break;
    case escpos::Direction::BottomToTop: px = y, py = area_.height - 1 - x; break;
    case escpos::Direction::RightToLeft: px = area_.width - 1 - x, py = area_.height - 1 - y; break;
    case escpos::Direction::TopToBottom: px = area_.width - 1 - y, py = x; break;
  }
  px += area_.x;
  py += area_.y;
  ensureRows(py + 1);
  dots_[static_cast<size_t>(py) * paperWidth_ + px] = dot;
  usedRows_ = std::max(usedRows_, py + 1);
}

}  // namespace receipt
