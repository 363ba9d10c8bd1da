// The page-mode canvas: ESC L collects what is printed in a page, inside the
// print area ESC W sets and in the direction ESC T sets, until ESC FF or FF
// puts the page on the paper.
#pragma once

#include <cstdint>
#include <vector>

#include "escpos_decoder.hpp"
#include "receipt_layout.hpp"

namespace receipt {

// The longest page drawn, and the page length when ESC W sets none.
inline constexpr int kMaxPageLength = 4096;
inline constexpr int kDefaultPageLength = 1662;

class PageCanvas final : public Surface {
 public:
  explicit PageCanvas(int paperWidth) : paperWidth_(paperWidth) {}

  // ESC W and ESC T: the print area (0 width or height: to the edge of the
  // page) and direction; the print position goes back to the start.
  void setArea(const escpos::Area& area, escpos::Direction direction);
  // CAN: clears the print area.
  void clearArea();
  int64_t areaDots() const { return int64_t{area_.width} * area_.height; }
  // Clears the whole page.
  void clear();
  // The rows of the page as printed: up to the print area's lower edge, or up
  // to the lowest dot drawn when no area was set and the text runs down.
  int printedRows() const;
  uint8_t at(int x, int y) const { return y < rows_ ? dots_[static_cast<size_t>(y) * paperWidth_ + x] : uint8_t{kPaper}; }
  int y() const { return y_; }

  // In the direction's coordinates: x runs along the text, y down its lines.
  int width() const override { return across() ? area_.width : area_.height; }
  int lineTop(int height, int advance, int* usable) override;
  void set(int x, int y, uint8_t dot) override;
  bool full() const override { return y_ >= (across() ? area_.height : area_.width); }
  // GS $ and GS \: the print position along the lines.
  void moveY(int dots, bool relative);
  // A bar code stands on a position GS $ or GS \ set, as characters stand on
  // their baseline: it takes the `height` rows before it, where they exist.
  void standOn(int height);
  void setY(int y) { y_ = y; }

 private:
  bool across() const {
    return direction_ == escpos::Direction::LeftToRight || direction_ == escpos::Direction::RightToLeft;
  }
  void ensureRows(int rows);

  int paperWidth_;
  escpos::Area area_{0, 0, 0, 0};
  bool areaSet_ = false;
  escpos::Direction direction_ = escpos::Direction::LeftToRight;
  int y_ = 0;         // the top of the next line, in the direction's coordinates
  bool positioned_ = false;  // y_ was set by GS $ or GS \ and nothing stands there yet
  int usedRows_ = 0;  // one past the lowest row drawn
  int rows_ = 0;      // rows allocated
  std::vector<uint8_t> dots_;
};

}  // namespace receipt
