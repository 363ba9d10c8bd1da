#include "receipt_layout.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace receipt {

namespace {

constexpr int kTeeth = 6;    // height of a torn edge's teeth
constexpr int kCutGap = 18;  // rows between the two pieces of a cut
constexpr int kLineHeightBound = 24 * 8;  // the tallest character: font A at 8 times the height

Bitmap clip(const Bitmap& item, int width) {
  Bitmap out(width, item.height);
  for (int y = 0; y < item.height; ++y)
    std::copy_n(item.dots.begin() + static_cast<ptrdiff_t>(y) * item.width, width,
                out.dots.begin() + static_cast<ptrdiff_t>(y) * width);
  return out;
}

int alignOffset(int used, int area, escpos::Align align) {
  if (align == escpos::Align::Center) return std::max(0, (area - used) / 2);
  if (align == escpos::Align::Right) return std::max(0, area - used);
  return 0;
}

// Eight dots of an item onto eight of a line: each byte that is not 0 (paper)
// replaces the line's. Doing so twice changes nothing, so runs may overlap.
void blend8(const uint8_t* dots, uint8_t* line) {
  static_assert(kPaper == 0);
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu, kHigh = 0x8080808080808080u;
  uint64_t item, under;
  std::memcpy(&item, dots, 8);
  std::memcpy(&under, line, 8);
  const uint64_t inked = (((item & kLow7) + kLow7) | item) & kHigh;  // the top bit of each byte not 0
  under = (under & ~((inked >> 7) * 0xff)) | item;
  std::memcpy(line, &under, 8);
}

// The dots of an item's row that are not paper, onto a row of the paper from x on.
void copyRow(const uint8_t* dots, int width, int x, int lineWidth, uint8_t* line) {
  int i = std::max(0, -x);
  const int to = std::min(width, lineWidth - x);
  if (to - i >= 8) {
    for (; i + 8 < to; i += 8) blend8(dots + i, line + x + i);
    blend8(dots + to - 8, line + x + to - 8);  // the last eight, over what is done
    return;
  }
  for (; i < to; ++i)
    if (dots[i] != kPaper) line[x + i] = dots[i];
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

void LineLayout::place(Bitmap item, const LineSettings& s, int spacing, Surface& out) {
  int areaWidth = area(s);
  if (item.width > areaWidth) item = clip(item, areaWidth);
  size_t maxDots = size_t{2} * static_cast<size_t>(out.width()) * kLineHeightBound;
  if (!items_.empty() && (x_ + item.width > areaWidth || dots_ + item.dots.size() > maxDots)) {
    print(spacing, out);
    areaWidth = area(s);
    if (item.width > areaWidth) item = clip(item, areaWidth);
  }
  if (!started_) start(s);
  item.x = x_;
  x_ += item.width;
  dots_ += item.dots.size();
  items_.push_back(std::move(item));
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
  if (items_.empty()) {
    // An empty line feeds; one that only moved the position too.
    int usable = 0;
    if (feed > 0) out.lineTop(0, feed, &usable);
    clear();
    return;
  }
  int height = 0;
  for (const Bitmap& it : items_) height = std::max(height, it.height);
  int usable = 0;
  int top = out.lineTop(height, feed, &usable);
  int left = settings_.margin + alignOffset(x_, settings_.areaWidth, settings_.align);
  // The line's rows in memory, once for all its items (none upside down). The
  // loops read locals only: a store through a byte pointer could change any member.
  const bool upsideDown = settings_.upsideDown;
  rows_.resize(static_cast<size_t>(std::max(usable, 0)));
  for (int py = 0; py < usable; ++py) rows_[static_cast<size_t>(py)] = upsideDown ? nullptr : out.row(top + py);
  uint8_t* const* rows = rows_.data();
  const int lineWidth = out.width();
  for (const Bitmap& it : items_) {
    const int ih = it.height, iw = it.width, ix = left + it.x;
    const uint8_t* dots = it.dots.data();
    for (int y = 0; y < ih; ++y, dots += iw) {
      // Items stand on the line's bottom; upside down, the line is turned over.
      const int py = upsideDown ? ih - 1 - y : height - ih + y;
      if (py >= usable) continue;
      if (uint8_t* line = rows[py]) {
        copyRow(dots, iw, ix, lineWidth, line);
        continue;
      }
      for (int x = 0; x < iw; ++x) {
        if (dots[x] == kPaper) continue;
        int px = upsideDown ? x_ - 1 - (it.x + x) : it.x + x;
        out.set(left + px, top + py, dots[x]);
      }
    }
  }
  clear();
}

void LineLayout::clear() {
  items_.clear();
  dots_ = 0;
  x_ = 0;
  started_ = false;
}

}  // namespace receipt
