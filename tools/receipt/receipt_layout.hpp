// The line layout of the receipt renderer: characters and bit images gathered
// into a line at the print position, and the line printed onto a surface (the
// paper in standard mode, a page in page mode) with its margin and alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "escpos_decoder.hpp"
#include "receipt_render.hpp"

namespace receipt {

// A rectangle of dots drawn before it is placed: a character, a bit image.
struct Bitmap {
  int x = 0, width = 0, height = 0;
  std::vector<uint8_t> dots;
  Bitmap(int w, int h, uint8_t fill = kPaper) : width(w), height(h), dots(static_cast<size_t>(w) * h, fill) {}
  uint8_t& at(int px, int py) { return dots[static_cast<size_t>(py) * width + px]; }
  uint8_t at(int px, int py) const { return dots[static_cast<size_t>(py) * width + px]; }
};

// Where lines and bands are printed, in the coordinates of the print direction.
class Surface {
 public:
  virtual ~Surface() = default;
  // The width lines are laid out in, in dots.
  virtual int width() const = 0;
  // Makes room for `height` rows at the print position and moves it on by
  // `advance` rows or by the height when more. Gives the first row and, in
  // *usable, how many of the rows may be drawn.
  virtual int lineTop(int height, int advance, int* usable) = 0;
  virtual void set(int x, int y, uint8_t dot) = 0;
  // Row y's dots, left to right, when they lie in memory as drawn (the paper,
  // whose rows are blank paper when lineTop gives them); null otherwise, and
  // for a row not there.
  virtual uint8_t* row(int /*y*/) { return nullptr; }
  // True when nothing more fits.
  virtual bool full() const = 0;
};

// The paper: rows are added as the printer feeds it, up to a limit, and each
// cut leaves a torn edge.
class Paper final : public Surface {
 public:
  // Room for the whole limit is reserved up front but touched only as the
  // paper grows: no row is ever copied.
  Paper(int width, int limit) : width_(width), limit_(limit) {
    dots_.reserve(static_cast<size_t>(width) * static_cast<size_t>(limit + 64));
  }

  int width() const override { return width_; }
  int height() const { return height_; }
  bool full() const override { return full_; }
  int lineTop(int height, int advance, int* usable) override;
  void set(int x, int y, uint8_t dot) override {
    if (x >= 0 && x < width_ && y >= 0 && y < height_) dots_[static_cast<size_t>(y) * width_ + x] = dot;
  }
  uint8_t* row(int y) override { return y >= 0 && y < height_ ? &dots_[static_cast<size_t>(y) * width_] : nullptr; }
  // Adds up to n rows and gives the index of the first; fewer are added (and
  // the paper is full) when the limit comes first.
  int feed(int n, int* granted);
  // The lower edge of a piece: teeth whose points hang down, then nothing
  // (or, for a partial cut, a bridge of paper in the middle).
  void cut(bool partial);
  std::vector<uint8_t> take() { return std::move(dots_); }

 private:
  int tooth(int x) const;
  bool inBridge(int x, bool partial) const;
  void grow(int rows);
  void openAfterCut();

  int width_, limit_;
  int height_ = 0;
  bool full_ = false, cut_ = false, partial_ = false;
  std::vector<uint8_t> dots_;
};

// What a line takes from the settings when it starts.
struct LineSettings {
  int margin = 0, areaWidth = 1;
  escpos::Align align = escpos::Align::Left;
  bool upsideDown = false;
};

// The dots of an item in the line, where they are kept: dot (x, y) at
// origin[y * stride + x].
struct ItemDots {
  uint8_t* origin = nullptr;
  int width = 0, height = 0;
  size_t stride = 0;
  uint8_t& at(int px, int py) const { return origin[static_cast<size_t>(py) * stride + px]; }
  uint8_t* row(int py) const { return origin + static_cast<size_t>(py) * stride; }
  explicit operator bool() const { return origin != nullptr; }
};

// The line being built. Its items are drawn into one canvas as they come, in
// order, each dot that is not paper over what was there; the line is printed
// from it. An item that falls on one before it (the print position moved back)
// is kept apart until the next one comes, so that a mark drawn into it later
// (paper in reverse) covers only its own dots.
class LineLayout {
 public:
  bool empty() const { return items_ == 0 && x_ == 0; }
  int x() const { return x_; }
  // The item placed last in the line, if any: a combining mark is drawn into it.
  ItemDots last();
  // The width of the line's print area: the line's own once it started.
  int area(const LineSettings& next) const { return started_ ? settings_.areaWidth : next.areaWidth; }
  // Puts a blank item of w x h dots at the print position and gives its dots
  // to draw into (all paper); a line that is full is printed first (fed by
  // `spacing`). Moving back (ESC $, ESC \) can pile items up in one place: a
  // line that holds more dots than two full lines could is printed too. What
  // lies past the print area's width is not printed.
  ItemDots add(int w, int h, const LineSettings& s, int spacing, Surface& out);
  // The same for an item drawn already.
  void place(const Bitmap& item, const LineSettings& s, int spacing, Surface& out);
  // Moves the print position to x when it lies in the print area.
  void moveTo(int x, const LineSettings& s);
  // HT: to the next tab stop right of the position within the print area.
  void tab(const std::vector<int>& stops, const LineSettings& s);
  // Prints the line and moves on by `feed` rows, or by the line's height when more.
  void print(int feed, Surface& out);
  void clear();

 private:
  void start(const LineSettings& s);
  void fit(int width, int height);
  uint8_t* canvasAt(int x, int height) {
    return &canvas_[static_cast<size_t>(canvasHeight_ - height) * static_cast<size_t>(canvasWidth_) + static_cast<size_t>(x)];
  }
  void flushApart();
  void printRows(int height, int top, int usable, Surface& out);

  // The canvas: canvasHeight_ rows of canvasWidth_ dots, items standing on its bottom row.
  std::vector<uint8_t> canvas_;
  int canvasWidth_ = 0, canvasHeight_ = 0;
  int right_ = 0;       // dots right of this are paper in every row
  int height_ = 0;      // the tallest item
  int items_ = 0;
  // The last item while it lies over others, and how much of its width prints.
  Bitmap apart_{0, 0};
  int apartX_ = 0, apartWidth_ = 0;
  bool hasApart_ = false;
  int lastX_ = 0, lastWidth_ = 0, lastHeight_ = 0;  // the last item, in the canvas
  std::vector<uint8_t*> rows_;  // the rows of the line being printed, where they lie in memory
  size_t dots_ = 0;
  int x_ = 0;
  bool started_ = false;
  LineSettings settings_;
};

}  // namespace receipt
