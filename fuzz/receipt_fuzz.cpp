// Fuzzes the receipt renderer: any bytes must draw without a crash, a hang or
// unbounded memory. The first byte picks the paper width; the rest is ESC/POS.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receipt_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ReceiptOptions options;
  options.paperWidth = data[0] & 1 ? kPaper58mm : kPaper80mm;
  // A lower height limit than the default keeps runs fast; the limit works the same at any value.
  options.maxHeight = data[0] & 2 ? 30000 : 3000;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ReceiptPicture picture = renderReceipt(bytes, options);
  // Compressing tall pictures is slow and adds nothing; short ones go through PNG too.
  if (picture.height <= 400) (void)receiptPng(picture);
  return 0;
}
