// A readable text preview of an ESC/POS byte stream (a sink of the decoder),
// and plain text wrapped into a minimal ESC/POS receipt.
#pragma once

#include <string>
#include <string_view>

// The line that stands where the paper is cut.
extern const std::string_view kCutLine;

enum class PreviewStyle {
  Notes,     // barcodes, symbols, images and cuts as notes of their own
  TextOnly,  // the printed characters and line ends alone
};

// What a receipt printer would put on paper, as text: the characters in the
// printer's code table as UTF-8, line feeds and feed commands end lines, the
// commands and their arguments are skipped, barcodes, QR codes and images show
// as a bracketed note, and each cut is kCutLine on a line of its own. A
// command cut short by the end of the data ends the preview.
std::string previewEscpos(std::string_view bytes, PreviewStyle style = PreviewStyle::Notes);

// Plain text as a receipt: initialise the printer, the text with line feeds as
// line ends (CR LF and lone CR become LF, a last line feed is added when
// missing), then feed to the cutter and cut.
std::string textReceipt(std::string_view text);
