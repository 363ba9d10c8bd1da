// A readable text preview of an ESC/POS byte stream, and plain text wrapped
// into a minimal ESC/POS receipt.
#pragma once

#include <string>
#include <string_view>

// The line that stands where the paper is cut.
extern const std::string_view kCutLine;

// What a receipt printer would put on paper, as text: printable characters are
// kept (UTF-8 as it is, other bytes above 0x7F as "?"), line feeds and feed
// commands end lines, the common control sequences and their arguments are
// skipped, barcodes, QR codes and raster images show as a bracketed note, and
// each cut is kCutLine on a line of its own. A sequence cut short by the end of
// the data ends the preview.
std::string previewEscpos(std::string_view bytes);

// Plain text as a receipt: initialise the printer, the text with line feeds as
// line ends (CR LF and lone CR become LF, a last line feed is added when
// missing), then feed to the cutter and cut.
std::string textReceipt(std::string_view text);
