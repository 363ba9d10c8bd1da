// Barcodes and 2D symbols as an ESC/POS printer draws them: the data rules of
// GS k and the settings of GS ( k, translated into module patterns (zint,
// libqrencode, qr_model1.hpp for QR model 1). The renderer turns the modules into dots; this file never
// draws on paper itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace symbols {

// A symbol as rows of modules.
struct Modules {
  int columns = 0, rows = 0;
  std::vector<uint8_t> dark;  // row-major, columns * rows, 1 = dark module
  // Dots per module for 2D symbols, as the GS ( k settings give. For a 1D
  // barcode both stay 1: GS w and GS h size it (see barcodeRow).
  int moduleWidth = 1, moduleHeight = 1;
  // Per-row height in dots for stacked symbols whose rows differ (DataBar
  // stacked, its separator rows); empty when every row is moduleHeight dots.
  std::vector<int> rowHeights;
  // The light margin the symbology asks for on each side, in modules. The
  // printer does not draw it; the paper around the symbol is expected to be blank.
  int quietZone = 0;
  // A two-width 1D code (CODE39, ITF, CODABAR): every bar and space is 1
  // module (narrow) or kWideModules modules (wide); the printer's wide:narrow
  // ratio depends on GS w, which barcodeRow applies.
  bool twoWidths = false;
  // The human-readable text a printer prints with a 1D barcode (GS H), as
  // printable ASCII; empty for 2D symbols.
  std::string hri;
};

// How wide a wide element of a two-width code is in Modules, in modules.
inline constexpr int kWideModules = 2;

// GS k m: the barcode systems. m 0..6 take NUL-terminated data; m 65..79
// take a length byte first. The same system has both forms (m and m + 65).
namespace barcode {
inline constexpr int kUpcA = 65, kUpcE = 66, kEan13 = 67, kEan8 = 68, kCode39 = 69, kItf = 70, kCodabar = 71,
                     kCode93 = 72, kCode128 = 73, kGs1_128 = 74, kDataBarOmni = 75, kDataBarTruncated = 76,
                     kDataBarLimited = 77, kDataBarExpanded = 78, kCode128Auto = 79;
// The NUL-terminated form of a system: m = its length-byte form minus this.
inline constexpr int kNulFormOffset = 65;
inline constexpr int kNulFormLast = 6;
}  // namespace barcode

// How GS k m frames its data.
enum class BarcodeFraming {
  NulTerminated,  // m 0..6: data up to a NUL
  LengthByte,     // m 65..79: n, then n bytes
  Unknown,        // no such system: the printer's framing is undefined
};
BarcodeFraming barcodeFraming(int m);

// The longest data a GS k in the NUL-terminated form takes before the
// printer gives up on it; the length-byte form is bounded by its byte.
inline constexpr size_t kMaxBarcodeData = 255;

// Encodes GS k m with its data bytes (without the length byte or the NUL) as
// the printer would print it: its check digits, its code sets, its HRI. An
// error is a refusal, for data a printer would not print either; its text
// says why ("EAN-8: 9 digits (7 or 8 expected)").
[[nodiscard]] Result<Modules> encodeBarcode(int m, std::string_view data);

// The dots of a 1D barcode's row at GS w module width n (1..6): each module
// n dots wide, and for two-width codes the printer's wide element width.
std::vector<uint8_t> barcodeRow(const Modules& m, int gsW);

// GS ( k cn: the 2D symbol kinds.
enum class Kind : int {
  Pdf417 = 48,
  Qr = 49,
  MaxiCode = 50,
  DataBar = 51,  // GS1 DataBar stacked forms
  Composite = 52,
  Aztec = 53,
  DataMatrix = 54,
};
inline constexpr int kFirstKind = 48, kLastKind = 54;

// GS ( k function codes (fn), by kind. Store, print and transmit-size are
// the same for all kinds.
namespace fn {
inline constexpr int kStore = 80, kPrint = 81, kTransmitSize = 82;
// PDF417
inline constexpr int kPdfColumns = 65, kPdfRows = 66, kPdfModuleWidth = 67, kPdfRowHeight = 68,
                     kPdfErrorCorrection = 69, kPdfOptions = 70;
// QR code
inline constexpr int kQrModel = 65, kQrModuleSize = 67, kQrErrorCorrection = 69;
// MaxiCode
inline constexpr int kMaxiMode = 65;
// GS1 DataBar and composite symbols
inline constexpr int kDataBarModuleWidth = 67, kDataBarExpandedMaxWidth = 71, kCompositeHriFont = 72;
// Aztec
inline constexpr int kAztecMode = 48, kAztecModuleSize = 50, kAztecErrorCorrection = 54;
// DataMatrix
inline constexpr int kDataMatrixType = 66, kDataMatrixModuleSize = 67;
}  // namespace fn

// The store function's data is at most this long (pL pH bound a GS ( k to
// 65535 bytes); larger stores are refused.
inline constexpr size_t kMaxStoredData = 65535;

// What a printer keeps for each 2D symbol kind between GS ( k functions.
// The member initialisers are the power-on defaults (ESC @ restores them).
struct Symbol2DSettings {
  struct Pdf417 {
    int columns = 0;  // 0 = automatic, else 1..30
    int rows = 0;     // 0 = automatic, else 3..90
    int moduleWidth = 3;  // dots, 2..8
    int rowHeight = 3;    // times the module width, 2..8
    bool eccByRatio = true;  // error correction by ratio (else by level)
    int eccLevel = 1;        // by level: 0..8; by ratio: 1..40 (tenths of the data)
    bool truncated = false;  // truncated (compact) PDF417
    std::string data;
  } pdf417;
  struct Qr {
    enum Model { Model1 = 49, Model2 = 50, Micro = 51 };
    int model = Model2;
    int moduleSize = 3;  // dots, 1..16
    int eccLevel = 48;   // 48 L, 49 M, 50 Q, 51 H
    std::string data;
  } qr;
  struct MaxiCode {
    int mode = 2;  // 2..6
    std::string data;
  } maxiCode;
  struct DataBar {
    enum Type { Stacked = 72, StackedOmni = 73, ExpandedStacked = 76 };
    int moduleWidth = 2;          // dots, 2..8
    int expandedMaxWidth = 0;     // dots; 0 = automatic
    int type = Stacked;           // from the store function
    std::string data;
  } dataBar;
  struct Composite {
    int moduleWidth = 2;       // dots, 2..8
    int expandedMaxWidth = 0;  // dots; 0 = automatic
    int hriFont = 0;           // 0 none, else the font of the HRI
    int linearType = 0;        // the store function's linear symbol system (65..77)
    int componentType = 65;    // the 2D component: 65 automatic (CC-A/B/C by size), 66 CC-C
    std::string linear;        // the linear component's data
    std::string component;     // the 2D component's data
  } composite;
  struct Aztec {
    bool compact = false;  // compact, else full-range
    int layers = 0;        // 0 = automatic; full-range 4..32, compact 1..4
    int moduleSize = 3;    // dots, 2..16
    int eccPercent = 23;   // 5..95
    std::string data;
  } aztec;
  struct DataMatrix {
    bool rectangle = false;  // rectangle, else square
    int rows = 0, columns = 0;  // 0 = automatic
    int moduleSize = 3;         // dots, 2..16
    std::string data;
  } dataMatrix;
};

// Applies a GS ( k setting or store function (fn != kPrint) to the settings.
// params are the bytes after cn and fn. An error means the printer ignores
// the function (a value out of range, an unknown function) and the settings
// are unchanged; it is no fault of the stream worth a marker on its own.
[[nodiscard]] Status apply2DFunction(Symbol2DSettings& s, int cn, int fn, std::string_view params);

// Encodes the symbol of kind cn from its stored data and settings, for the
// print function. An error is a refusal the renderer shows as a marker
// ("QR model 1: 500 bytes do not fit", "PDF417: no data stored", "MaxiCode: 140 bytes
// do not fit"). MaxiCode, whose modules are hexagons, comes as dots at the
// printer's fixed size (moduleWidth and moduleHeight 1); DataBar and
// composite symbols carry rowHeights.
[[nodiscard]] Result<Modules> encode2D(const Symbol2DSettings& s, int cn);

}  // namespace symbols
