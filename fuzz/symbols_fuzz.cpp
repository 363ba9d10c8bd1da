// Fuzzes the barcode and 2D symbol encoders: any GS k data and any series of
// GS ( k functions must encode or be refused without a crash or a hang, and
// what encodes is a well-formed module grid of bounded size.
// Input: a first byte 0..127 is GS k m (the rest its data); otherwise the rest
// is a series of GS ( k functions, each cn fn length params..., and the first
// byte's low bits pick the kind to print.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "symbols.hpp"

namespace {

// zint's grid (200 rows of 1152 modules) and MaxiCode's dots bound every 2D
// symbol; a 1D symbol has at most two CODE128 code words (11 modules each)
// for each of its 255 data bytes, with start, check and stop.
constexpr int kMaxSide = 2048;
constexpr int kMaxBarcodeColumns = 11 * (2 * 255 + 2) + 13;

void checkModules(const symbols::Modules& m, int maxColumns) {
  FUZZ_CHECK(m.columns > 0 && m.rows > 0 && m.columns <= maxColumns && m.rows <= kMaxSide);
  FUZZ_CHECK(m.dark.size() == static_cast<size_t>(m.columns) * static_cast<size_t>(m.rows));
  FUZZ_CHECK(m.rowHeights.empty() || m.rowHeights.size() == static_cast<size_t>(m.rows));
  FUZZ_CHECK(m.moduleWidth >= 1 && m.moduleHeight >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] < 128) {
    auto m = symbols::encodeBarcode(data[0], rest);
    if (m.ok()) {
      checkModules(*m, kMaxBarcodeColumns);
      FUZZ_CHECK(m->rows == 1);
      for (int w = 1; w <= 6; ++w) FUZZ_CHECK(symbols::barcodeRow(*m, w).size() <= static_cast<size_t>(m->columns) * 15);
    }
    return 0;
  }
  symbols::Symbol2DSettings settings;
  while (rest.size() >= 3) {
    int cn = static_cast<unsigned char>(rest[0]), fn = static_cast<unsigned char>(rest[1]);
    size_t n = std::min<size_t>(static_cast<unsigned char>(rest[2]), rest.size() - 3);
    (void)symbols::apply2DFunction(settings, cn, fn, rest.substr(3, n));
    rest.remove_prefix(3 + n);
  }
  int kind = symbols::kFirstKind + data[0] % 8;
  auto m = symbols::encode2D(settings, kind);
  if (!m.ok()) return 0;
  checkModules(*m, kMaxSide);
  // A model 1 QR code (hand-written here, unlike the others) is square, versions 1 to 14.
  if (kind == static_cast<int>(symbols::Kind::Qr) && settings.qr.model == symbols::Symbol2DSettings::Qr::Model1)
    FUZZ_CHECK(m->columns == m->rows && (m->columns - 17) % 4 == 0 && m->columns >= 21 && m->columns <= 73);
  return 0;
}
