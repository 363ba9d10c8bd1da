#include "sample_receipt.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

constexpr char ESC = 0x1b, GS = 0x1d;

std::string two(unsigned n) { return {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff)}; }

// The logo, 96 x 96 dots as a GS v 0 raster: a ring around two peaks above a lake.
std::string logo() {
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
  return std::string{GS, 'v', '0', 0} + two(kSize / 8) + two(kSize) + bits;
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
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    date = buf;
  }
  std::string rule(static_cast<size_t>(std::clamp(f.paperWidth / 12, 8, 170)), '-');
  rule += '\n';
  const std::string qr = "tarnwick:rebate/" + f.rebateRef;

  std::string r{ESC, '@'};
  r += {ESC, 'a', 1};
  r += logo();
  r += {ESC, '!', 0x30};
  r += "TARNWICK\n";
  r += {ESC, '!', 0};
  r += "Rebate receipt\n";
  r += {ESC, 'a', 0};
  r += rule;
  r += line("Rebate", f.rebateRef) + line("Store", f.store) + line("Date", date);
  r += {ESC, 'E', 1};
  r += line("Amount", f.amount);
  r += {ESC, 'E', 0};
  r += rule;
  r += {ESC, '-', 1};
  r += "Keep this receipt";
  r += {ESC, '-', 0};
  r += "\n";
  r += {ESC, 'a', 1, GS, 'B', 1};
  r += " REBATE APPROVED ";
  r += {GS, 'B', 0};
  r += "\n\n";
  // The rebate reference as a CODE39 barcode with its text below.
  r += {GS, 'h', 64, GS, 'w', 2, GS, 'H', 2, GS, 'k', 4};
  r += f.rebateRef;
  r += '\0';
  r += "\n";
  // A QR code: module size 6, error correction M, store, print.
  r += {GS, '(', 'k', 3, 0, 49, 67, 6};
  r += {GS, '(', 'k', 3, 0, 49, 69, 49};
  r += {GS, '(', 'k'};
  r += two(static_cast<unsigned>(qr.size() + 3));
  r += {49, 80, 48};
  r += qr;
  r += {GS, '(', 'k', 3, 0, 49, 81, 48};
  r += {ESC, '!', 1};
  r += "Scan to see this rebate\n";
  r += {ESC, '!', 0};
  r += "Thank you!\n";
  r += {ESC, 'd', 3, GS, 'V', 66, 0};
  return r;
}
