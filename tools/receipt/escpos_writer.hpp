// A small writer of ESC/POS command bytes, for receipts built in code and for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "escpos_decoder.hpp"

namespace escpos {

class Writer {
 public:
  Writer& initialize();                       // ESC @
  Writer& text(std::string_view s);           // the bytes as they are
  Writer& line(std::string_view s = {});      // the text, then LF
  Writer& bytes(std::initializer_list<uint8_t> b);
  Writer& printMode(uint8_t n);               // ESC ! n
  Writer& bold(bool on);                      // ESC E
  Writer& underline(int dots);                // ESC - n
  Writer& font(Font f);                       // ESC M
  Writer& align(Align a);                     // ESC a
  Writer& size(int width, int height);        // GS !: 1..8 each
  Writer& reverse(bool on);                   // GS B
  Writer& upsideDown(bool on);                // ESC {
  Writer& lineSpacing(int units);             // ESC 3
  Writer& defaultLineSpacing();               // ESC 2
  Writer& feedDots(int units);                // ESC J
  Writer& feedLines(int lines);               // ESC d
  Writer& codeTable(int n);                   // ESC t
  Writer& tabStops(std::initializer_list<uint8_t> columns);  // ESC D ... NUL
  Writer& position(int units);                // ESC $
  Writer& leftMargin(int units);              // GS L
  Writer& areaWidth(int units);               // GS W
  Writer& motionUnits(int x, int y);          // GS P
  // GS v 0: a raster of `widthBytes` * 8 dots across, `height` rows.
  Writer& raster(int widthBytes, int height, std::string_view bits, int mode = 0);
  Writer& barcodeHeight(int dots);            // GS h
  Writer& barcodeModule(int dots);            // GS w
  Writer& hri(HriPosition p);                 // GS H
  // GS k: m 0..6 with a NUL after the data, m 65 and up with its length first.
  Writer& barcode(int m, std::string_view data);
  // GS ( x pL pH body: a function with a two-byte length (fn 'k', 'L', ...).
  Writer& function(uint8_t prefix, char fn, std::string_view body);
  // A QR code: module size, error correction ('0' L to '3' H), store, print.
  Writer& qr(std::string_view data, int moduleSize, char level = '0');
  Writer& cut(bool partial);                  // GS V 0 / 1
  Writer& feedAndCut(bool partial, int units);  // GS V 65 / 66 n
  // Page mode.
  Writer& pageMode();                         // ESC L
  Writer& pageArea(int x, int y, int width, int height);  // ESC W
  Writer& pageDirection(Direction d);         // ESC T
  Writer& pageY(int units);                   // GS $
  Writer& printPage();                        // ESC FF
  Writer& endPage();                          // FF

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& word(int n);
  std::string out_;
};

}  // namespace escpos
