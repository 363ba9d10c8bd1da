// A sample rebate receipt that shows what receipts use: a raster logo, large,
// bold, underlined and reversed text, a barcode, a QR code and a cut.
#pragma once

#include <string>

struct SampleReceipt {
  std::string rebateRef = "R-2041";
  std::string store = "Demo till";
  std::string date;  // as printed, e.g. 2026-04-20 05:18; the current local time when empty
  std::string amount = "EUR 12.50";
  int paperWidth = 576;  // dots; rules span the paper
};

// The receipt as ESC/POS bytes.
std::string sampleReceipt(const SampleReceipt& fields);
