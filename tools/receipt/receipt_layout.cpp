#include "receipt_layout.hpp"

#include <algorithm>
#include <cstdlib>

namespace receipt {

namespace {

constexpr int kTeeth = 6;    // height of a torn edge's teeth
constexpr int kCutGap = 18;  // rows between the two pieces of a cut
constexpr int kLineHeightBound = 24 * 8;  // the tallest character: font A at 8 times the height

int alignOffset(int used, int area, escpos::Align align) {
  if (align == escpos::Align::Center) return std::max(0, (area - used) / 2);
  if (align == escpos::Align::Right) return std::max(0, area - used);
  return 0;
}

}  // namespace

// --- the paper ---

int Paper::feed(int n, int* granted) {
  *granted = 0;
  if (n <= 0) return height_;
  if (cut_) openAfterCut();
  int room = std::max(0, limit_ - height_);
  if (n > room) full_ = true;
  *granted = std::min(n, room);
  int first = height_;
  grow(*granted);
  return first;
}

int Paper::lineTop(int height, int advance, int* usable) {
  int granted = 0;
  int top = feed(std::max(height, advance), &granted);
  *usable = std::min(granted, height);
  return top;
}

void Paper::cut(bool partial) {
  if (cut_) return;  // a second cut with nothing between falls in the same place
  int first = height_;
  grow(kTeeth);
  for (int x = 0; x < width_; ++x)
    for (int r = tooth(x); r < kTeeth; ++r)
      if (!inBridge(x, partial)) set(x, first + r, kNoPaper);
  cut_ = true;
  partial_ = partial;
}

int Paper::tooth(int x) const { return std::abs(x % 12 - 6); }
bool Paper::inBridge(int x, bool partial) const { return partial && std::abs(2 * x - width_) < width_ / 6; }

void Paper::grow(int rows) {
  dots_.resize(dots_.size() + static_cast<size_t>(rows) * width_, kPaper);
  height_ += rows;
}

// The gap between two pieces and the upper edge of the next piece.
void Paper::openAfterCut() {
  cut_ = false;
  int rows = std::min(std::max(0, limit_ - height_), kCutGap + kTeeth);
  int first = height_;
  grow(rows);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width_; ++x) {
      bool paper = r >= kCutGap && r - kCutGap >= kTeeth - tooth(x);
      if (!paper && !inBridge(x, partial_)) set(x, first + r, kNoPaper);
    }
}

// --- the line ---

void LineLayout::start(const LineSettings& s) {
  settings_ = s;
  started_ = true;
}

// Makes the canvas at least `width` by `height`, its rows kept on its bottom.
void LineLayout::fit(int width, int height) {
  if (width <= canvasWidth_ && height <= canvasHeight_) return;
  const int w = width <= canvasWidth_ ? canvasWidth_ : std::max({width, 2 * canvasWidth_, settings_.areaWidth});
  const int h = height <= canvasHeight_ ? canvasHeight_ : std::max(height, 2 * canvasHeight_);
  std::vector<uint8_t> grown(static_cast<size_t>(w) * static_cast<size_t>(h), kPaper);
  for (int r = 0; r < canvasHeight_; ++r)
    std::copy_n(canvas_.begin() + static_cast<ptrdiff_t>(r) * canvasWidth_, canvasWidth_,
                grown.begin() + static_cast<ptrdiff_t>(h - canvasHeight_ + r) * w);
  canvas_ = std::move(grown);
  canvasWidth_ = w;
  canvasHeight_ = h;
}

// The item kept apart goes onto the canvas, over what is there.
void LineLayout::flushApart() {
  if (!hasApart_) return;
  hasApart_ = false;
  fit(apartX_ + apartWidth_, apart_.height);
  for (int y = 0; y < apart_.height; ++y) {
    uint8_t* row = canvasAt(apartX_, apart_.height) + static_cast<size_t>(y) * static_cast<size_t>(canvasWidth_);
    const uint8_t* dots = &apart_.dots[static_cast<size_t>(y) * static_cast<size_t>(apart_.width)];
    for (int i = 0; i < apartWidth_; ++i)
      if (dots[i] != kPaper) row[i] = dots[i];
  }
  right_ = std::max(right_, apartX_ + apartWidth_);
}

ItemDots LineLayout::add(int w, int h, const LineSettings& s, int spacing, Surface& out) {
  int shown = std::min(w, area(s));
  const size_t maxDots = size_t{2} * static_cast<size_t>(out.width()) * kLineHeightBound;
  if (items_ > 0 && (x_ + shown > area(s) || dots_ + static_cast<size_t>(shown) * static_cast<size_t>(h) > maxDots)) {
    print(spacing, out);
    shown = std::min(shown, area(s));  // cut to the line it was meant for, it stays so
  }
  if (!started_) start(s);
  flushApart();
  const int x = x_;
  x_ += shown;
  dots_ += static_cast<size_t>(shown) * static_cast<size_t>(h);
  ++items_;
  height_ = std::max(height_, h);
  // Right of everything before it, whole: drawn straight onto the canvas.
  if (shown == w && h > 0 && x >= right_) {
    fit(x + w, h);
    right_ = x + w;
    lastX_ = x;
    lastWidth_ = w;
    lastHeight_ = h;
    return {canvasAt(x, h), w, h, static_cast<size_t>(canvasWidth_)};
  }
  apart_ = Bitmap(w, h);
  apartX_ = x;
  apartWidth_ = shown;
  hasApart_ = true;
  return last();
}

void LineLayout::place(const Bitmap& item, const LineSettings& s, int spacing, Surface& out) {
  const ItemDots dots = add(item.width, item.height, s, spacing, out);
  for (int y = 0; y < item.height; ++y)
    std::copy_n(item.dots.begin() + static_cast<ptrdiff_t>(y) * item.width, item.width, dots.row(y));
}

ItemDots LineLayout::last() {
  if (items_ == 0) return {};
  if (hasApart_) return {apart_.dots.data(), apart_.width, apart_.height, static_cast<size_t>(apart_.width)};
  return {canvasAt(lastX_, lastHeight_), lastWidth_, lastHeight_, static_cast<size_t>(canvasWidth_)};
}

void LineLayout::moveTo(int x, const LineSettings& s) {
  if (!started_) start(s);
  if (x >= 0 && x < settings_.areaWidth) x_ = x;
}

void LineLayout::tab(const std::vector<int>& stops, const LineSettings& s) {
  if (!started_) start(s);
  for (int stop : stops) {
    if (stop > x_ && stop <= settings_.areaWidth) {
      x_ = stop;
      return;
    }
  }
}

void LineLayout::print(int feed, Surface& out) {
  if (items_ == 0) {
    // An empty line feeds; one that only moved the position too.
    int usable = 0;
    if (feed > 0) out.lineTop(0, feed, &usable);
    clear();
    return;
  }
  flushApart();
  int usable = 0;
  const int top = out.lineTop(height_, feed, &usable);
  printRows(height_, top, usable, out);
  clear();
}

// The canvas's lowest `height` rows onto the surface from row `top`: copied
// into the rows in memory where the surface has them (blank, as lineTop gave
// them; none upside down), else dot by dot.
void LineLayout::printRows(int height, int top, int usable, Surface& out) {
  const int left = settings_.margin + alignOffset(x_, settings_.areaWidth, settings_.align);
  const bool upsideDown = settings_.upsideDown;
  const int lineWidth = out.width();
  for (int r = 0; r < height; ++r) {
    const uint8_t* dots = canvasAt(0, height) + static_cast<size_t>(r) * static_cast<size_t>(canvasWidth_);
    const int py = upsideDown ? height - 1 - r : r;  // upside down, the line is turned over
    if (py >= usable) continue;
    if (uint8_t* line = upsideDown ? nullptr : out.row(top + py)) {
      if (int from = std::max(0, -left), to = std::min(right_, lineWidth - left); to > from)
        std::copy(dots + from, dots + to, line + left + from);
      continue;
    }
    for (int c = 0; c < right_; ++c) {
      if (dots[c] == kPaper) continue;
      const int px = upsideDown ? x_ - 1 - c : c;
      out.set(left + px, top + py, dots[c]);
    }
  }
}

void LineLayout::clear() {
  for (int r = std::max(0, canvasHeight_ - height_); r < canvasHeight_; ++r)
    std::fill_n(canvas_.begin() + static_cast<ptrdiff_t>(r) * canvasWidth_, right_, kPaper);
  hasApart_ = false;
  items_ = 0;
  height_ = 0;
  right_ = 0;
  dots_ = 0;
  x_ = 0;
  started_ = false;
}

}  // namespace receipt
