#include "sample_receipt.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "escpos_writer.hpp"

namespace {

using escpos::Align;

// The logo, 96 x 96 dots: a ring around two peaks above a lake.
std::string logoBits() {
  constexpr int kSize = 96;
  std::string bits(kSize / 8 * kSize, '\0');
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double d = std::hypot(x - 47.5, y - 47.5);
      bool ink = d >= 41 && d <= 47;
      if (d < 41) {
        bool peaks = y < 62 && (y >= 20 + std::abs(x - 38) * 1.1 || y >= 32 + std::abs(x - 62) * 0.9);
        bool snow = y < 30 && y >= 20 + std::abs(x - 38) * 1.1 && y < 27;
        bool water = y >= 67 && (y - 67) % 6 < 2 && (x + (y - 67) / 6 * 7) % 18 < 12;
        ink = (peaks && !snow) || water;
      }
      if (ink) bits[static_cast<size_t>(y * (kSize / 8) + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
  return bits;
}

std::string line(const std::string& label, const std::string& value) {
  std::string out = label;
  out.append(out.size() < 11 ? 11 - out.size() : 1, ' ');
  return out + value + "\n";
}

}  // namespace

std::string sampleReceipt(const SampleReceipt& f) {
  std::string date = f.date;
  if (date.empty()) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
    date = buf;
  }
  std::string rule(static_cast<size_t>(std::clamp(f.paperWidth / 12, 8, 170)), '-');
  rule += '\n';
  const std::string qr = "tarnwick:rebate/" + f.rebateRef;

  escpos::Writer w;
  w.initialize().align(Align::Center).raster(96 / 8, 96, logoBits());
  w.printMode(0x30).line("TARNWICK").printMode(0).line("Rebate receipt");
  w.align(Align::Left).text(rule);
  w.text(line("Rebate", f.rebateRef) + line("Store", f.store) + line("Date", date));
  w.bold(true).text(line("Amount", f.amount)).bold(false);
  w.text(rule);
  w.underline(1).text("Keep this receipt").underline(0).line();
  w.align(Align::Center).reverse(true).text(" REBATE APPROVED ").reverse(false).line().line();
  // The rebate reference as a CODE39 barcode with its text below.
  w.barcodeHeight(64).barcodeModule(2).hri(escpos::HriPosition::Below).barcode(4, f.rebateRef).line();
  // A QR code: module size 6, error correction M.
  w.qr(qr, 6, '1');
  w.printMode(1).line("Scan to see this rebate").printMode(0);
  w.line("Thank you!");
  w.feedLines(3).feedAndCut(true, 0);
  return w.take();
}
