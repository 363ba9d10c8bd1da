#include "escpos_writer.hpp"

#include "symbols.hpp"

namespace escpos {

Writer& Writer::bytes(std::initializer_list<uint8_t> b) {
  for (uint8_t c : b) out_ += static_cast<char>(c);
  return *this;
}

Writer& Writer::word(int n) { return bytes({static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8 & 0xff)}); }

Writer& Writer::initialize() { return bytes({ESC, '@'}); }
Writer& Writer::text(std::string_view s) {
  out_ += s;
  return *this;
}
Writer& Writer::line(std::string_view s) { return text(s).bytes({LF}); }
Writer& Writer::printMode(uint8_t n) { return bytes({ESC, '!', n}); }
Writer& Writer::bold(bool on) { return bytes({ESC, 'E', on}); }
Writer& Writer::underline(int dots) { return bytes({ESC, '-', static_cast<uint8_t>(dots)}); }
Writer& Writer::font(Font f) { return bytes({ESC, 'M', static_cast<uint8_t>(f)}); }
Writer& Writer::align(Align a) { return bytes({ESC, 'a', static_cast<uint8_t>(a)}); }
Writer& Writer::size(int width, int height) {
  return bytes({GS, '!', static_cast<uint8_t>((width - 1) << 4 | (height - 1))});
}
Writer& Writer::reverse(bool on) { return bytes({GS, 'B', on}); }
Writer& Writer::upsideDown(bool on) { return bytes({ESC, '{', on}); }
Writer& Writer::lineSpacing(int units) { return bytes({ESC, '3', static_cast<uint8_t>(units)}); }
Writer& Writer::defaultLineSpacing() { return bytes({ESC, '2'}); }
Writer& Writer::feedDots(int units) { return bytes({ESC, 'J', static_cast<uint8_t>(units)}); }
Writer& Writer::feedLines(int lines) { return bytes({ESC, 'd', static_cast<uint8_t>(lines)}); }
Writer& Writer::codeTable(int n) { return bytes({ESC, 't', static_cast<uint8_t>(n)}); }
Writer& Writer::tabStops(std::initializer_list<uint8_t> columns) {
  bytes({ESC, 'D'});
  for (uint8_t c : columns) out_ += static_cast<char>(c);
  return bytes({NUL});
}
Writer& Writer::position(int units) { return bytes({ESC, '$'}).word(units); }
Writer& Writer::leftMargin(int units) { return bytes({GS, 'L'}).word(units); }
Writer& Writer::areaWidth(int units) { return bytes({GS, 'W'}).word(units); }
Writer& Writer::motionUnits(int x, int y) { return bytes({GS, 'P', static_cast<uint8_t>(x), static_cast<uint8_t>(y)}); }

Writer& Writer::raster(int widthBytes, int height, std::string_view bits, int mode) {
  bytes({GS, 'v', '0', static_cast<uint8_t>(mode)}).word(widthBytes).word(height);
  return text(bits);
}

Writer& Writer::barcodeHeight(int dots) { return bytes({GS, 'h', static_cast<uint8_t>(dots)}); }
Writer& Writer::barcodeModule(int dots) { return bytes({GS, 'w', static_cast<uint8_t>(dots)}); }
Writer& Writer::hri(HriPosition p) { return bytes({GS, 'H', static_cast<uint8_t>(p)}); }

Writer& Writer::barcode(int m, std::string_view data) {
  bytes({GS, 'k', static_cast<uint8_t>(m)});
  if (m <= 6) return text(data).bytes({NUL});
  return bytes({static_cast<uint8_t>(data.size())}).text(data);
}

Writer& Writer::function(uint8_t prefix, char fn, std::string_view body) {
  bytes({prefix, '(', static_cast<uint8_t>(fn)}).word(static_cast<int>(body.size()));
  return text(body);
}

Writer& Writer::qr(std::string_view data, int moduleSize, char level) {
  constexpr char qr = static_cast<char>(symbols::Kind::Qr);
  function(GS, 'k', std::string{qr, symbols::fn::kQrModuleSize, static_cast<char>(moduleSize)});
  function(GS, 'k', std::string{qr, symbols::fn::kQrErrorCorrection, level});
  function(GS, 'k', std::string{qr, symbols::fn::kStore, '0'} + std::string(data));
  return function(GS, 'k', std::string{qr, symbols::fn::kPrint, '0'});
}

Writer& Writer::cut(bool partial) { return bytes({GS, 'V', partial}); }
Writer& Writer::feedAndCut(bool partial, int units) {
  return bytes({GS, 'V', static_cast<uint8_t>(partial ? 66 : 65), static_cast<uint8_t>(units)});
}

Writer& Writer::pageMode() { return bytes({ESC, 'L'}); }
Writer& Writer::pageArea(int x, int y, int width, int height) {
  return bytes({ESC, 'W'}).word(x).word(y).word(width).word(height);
}
Writer& Writer::pageDirection(Direction d) { return bytes({ESC, 'T', static_cast<uint8_t>(d)}); }
Writer& Writer::pageY(int units) { return bytes({GS, '$'}).word(units); }
Writer& Writer::printPage() { return bytes({ESC, FF}); }
Writer& Writer::endPage() { return bytes({FF}); }

}  // namespace escpos
