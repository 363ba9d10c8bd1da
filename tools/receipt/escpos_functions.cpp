// The functions with a length in front (ESC ( x, GS ( x, FS ( x, GS 8 L)
// and the graphics functions of GS ( L and GS 8 L, as rows of the command
// table. The 2D symbols' functions (GS ( k) have their rows in symbols.cpp.
#include "escpos_table.hpp"

namespace escpos {
namespace table {

namespace {

std::string_view storeName(Store s) {
  switch (s) {
    case Store::NvGraphic: return "NV graphic";
    case Store::DownloadGraphic: return "download graphic";
    case Store::NvBitImage: return "logo";
    case Store::DownloadedBitImage: return "downloaded bit image";
    case Store::PrintBuffer: return "graphic in the print buffer";
  }
  return "graphic";
}

// The key of a graphic or logo in a marker: printable key codes as they are.
std::string keyText(std::string_view key) {
  std::string out;
  for (char c : key) out += c > 0x20 && c < 0x7f ? std::string(1, c) : hexByte(static_cast<unsigned char>(c));
  return out;
}

// ---------------------------------------------------------------- graphics

// The body of a GS ( L or GS 8 L function: m fn parameters.
using Body = Bytes;
using GraphicsHandler = void (*)(Machine&, const Body&);

// A graphics function: fn, its name, the shortest body it takes, its handler.
struct GraphicsRow {
  uint8_t fn;
  const char* name;
  uint8_t minBody;
  GraphicsHandler handle;
};

int scale(unsigned v) { return v == 2 || v == '2' ? 2 : 1; }
int word(const Body& b, size_t i) { return static_cast<int>(b.word(i)); }

// A plane of x by y dots, rows of bits (raster) or columns of bytes.
Image plane(std::string_view data, int x, int y, bool raster) {
  return Image{data, x, y, raster ? Image::Layout::Rows : Image::Layout::Columns, raster ? (x + 7) / 8 : (y + 7) / 8};
}

// The dots a plane's data reach, scaled: its rows (raster) or columns that have bytes.
std::pair<int64_t, int64_t> reach(const Image& p) {
  int64_t lines = p.bytesPerLine > 0 ? static_cast<int64_t>((p.data.size() + p.bytesPerLine - 1) / p.bytesPerLine) : 0;
  int64_t w = p.width, h = p.height;
  if (p.layout == Image::Layout::Rows) h = std::min(h, lines);
  else w = std::min(w, lines);
  return {w * p.scaleX, h * p.scaleY};
}

// The dots of every plane in one: a printer of one colour prints each colour
// black. The union covers what the planes' data reach, so its size (and the
// time it takes) is bound by the bytes of the planes (four times, for the
// scaled ones); planes too far apart for that keep the later one alone.
void unite(Machine& m, Stored::Graphic& g, const Image& more) {
  Image a = g.image;
  auto [wa, ha] = reach(a);
  auto [wb, hb] = reach(more);
  int64_t w = std::max(wa, wb), h = std::max(ha, hb), rowBytes = (w + 7) / 8;
  size_t dataBytes = g.dataBytes + more.data.size();
  if (rowBytes * h > 4 * static_cast<int64_t>(dataBytes) + 4096) {
    m.sink.marker("graphic: planes of sizes too far apart to print as one");
    g = Stored::Graphic{more, {}, 1, more.data.size()};
    return;
  }
  std::string bits(static_cast<size_t>(rowBytes * h), '\0');
  auto inPlane = [](const Image& p, int64_t wp, int64_t hp, int64_t x, int64_t y) {
    return x < wp && y < hp && p.dot(static_cast<int>(x / p.scaleX), static_cast<int>(y / p.scaleY));
  };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      if (inPlane(a, wa, ha, x, y) || inPlane(more, wb, hb, x, y))
        bits[static_cast<size_t>(y * rowBytes + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
  g.bits = std::move(bits);
  g.image = Image{g.bits, static_cast<int>(w), static_cast<int>(h), Image::Layout::Rows, static_cast<int>(rowBytes)};
  g.dataBytes = dataBytes;
  ++g.planes;
}

// fn 112, 113: m fn a bx by c xL xH yL yH data, into the print buffer. The
// first colour (c 49) starts a graphic; the others add their planes to it.
void storeInBuffer(Machine& m, const Body& b) {
  if (b[2] != 48) m.sink.marker("GS ( L: multi-tone graphics are drawn in one tone");
  Image img = plane(b.from(10), word(b, 6), word(b, 8), b[1] == graphics_fn::kStoreRaster);
  img.scaleX = scale(b[3]);
  img.scaleY = scale(b[4]);
  Stored& st = m.stored;
  constexpr unsigned kFirstColour = 49;
  if (st.hasBuffer && b[5] > kFirstColour && st.buffer.planes < Stored::kMaxPlanes) {
    unite(m, st.buffer, img);
  } else {
    st.buffer = Stored::Graphic{img, {}, 1, img.data.size()};
  }
  st.hasBuffer = true;
  m.sink.graphicDefined(Store::PrintBuffer, "", st.buffer.image);
}

void printBuffer(Machine& m, const Body&) {
  if (m.stored.hasBuffer) m.sink.graphicPrinted(Store::PrintBuffer, "", &m.stored.buffer.image, m.state);
  m.stored.hasBuffer = false;
}

void storeGraphic(Machine& m, Store where, std::string_view key, Stored::Graphic&& g) {
  auto& map = where == Store::NvGraphic ? m.stored.nv : m.stored.download;
  auto it = map.find(key);
  if (it == map.end() && map.size() >= kMaxStoredGraphics) {
    m.sink.marker(std::string(storeName(where)) + " " + keyText(key) + ": more graphics than are kept");
    return;
  }
  Stored::Graphic& kept = map[std::string(key)];
  kept = std::move(g);
  if (!kept.bits.empty()) kept.image.data = kept.bits;  // its own copy of the planes, moved with it
  m.sink.graphicDefined(where, key, kept.image);
}

// fn 67, 68, 83, 84: m fn a kc1 kc2 b xL xH yL yH, then b planes of c and the data.
void defineGraphic(Machine& m, const Body& b) {
  unsigned fn = b[1];
  bool raster = fn == graphics_fn::kDefineNvRaster || fn == graphics_fn::kDefineDownloadRaster;
  bool nv = fn == graphics_fn::kDefineNvRaster || fn == graphics_fn::kDefineNvColumns;
  int x = word(b, 6), y = word(b, 8);
  size_t planeBytes = static_cast<size_t>(raster ? (x + 7) / 8 : (y + 7) / 8) * static_cast<size_t>(raster ? y : x);
  Image first = plane(b.from(11, planeBytes), x, y, raster);
  Stored::Graphic g{first, {}, 1, first.data.size()};
  unsigned planes = std::min<unsigned>(b[5], Stored::kMaxPlanes);
  for (unsigned i = 1; i < planes && 11 + i * (planeBytes + 1) < b.size(); ++i)
    unite(m, g, plane(b.from(11 + i * (planeBytes + 1), planeBytes), x, y, raster));
  storeGraphic(m, nv ? Store::NvGraphic : Store::DownloadGraphic, b.from(3, 2), std::move(g));
}

// fn 69, 85: m fn kc1 kc2 x y.
void printGraphic(Machine& m, const Body& b) {
  Store where = b[1] == graphics_fn::kPrintNv ? Store::NvGraphic : Store::DownloadGraphic;
  printStored(m, where, b.from(2, 2), scale(b[4]), scale(b[5]));
}

void deleteAllNv(Machine& m, const Body&) { m.stored.nv.clear(); }
void deleteAllDownload(Machine& m, const Body&) { m.stored.download.clear(); }
// fn 66, 82: m fn kc1 kc2.
void deleteOne(Machine& m, const Body& b) {
  (b[1] == graphics_fn::kDeleteNv ? m.stored.nv : m.stored.download).erase(std::string(b.from(2, 2)));
}

constexpr GraphicsRow kGraphics[] = {
    {graphics_fn::kStoreRaster, "GS ( L fn 112", 10, storeInBuffer},
    {graphics_fn::kStoreColumns, "GS ( L fn 113", 10, storeInBuffer},
    {graphics_fn::kPrintBuffer, "GS ( L fn 50", 2, printBuffer},
    {graphics_fn::kPrintBufferOld, "GS ( L fn 2", 2, printBuffer},
    {graphics_fn::kDefineNvRaster, "GS ( L fn 67", 11, defineGraphic},
    {graphics_fn::kDefineNvColumns, "GS ( L fn 68", 11, defineGraphic},
    {graphics_fn::kDefineDownloadRaster, "GS ( L fn 83", 11, defineGraphic},
    {graphics_fn::kDefineDownloadColumns, "GS ( L fn 84", 11, defineGraphic},
    {graphics_fn::kPrintNv, "GS ( L fn 69", 6, printGraphic},
    {graphics_fn::kPrintDownload, "GS ( L fn 85", 6, printGraphic},
    {graphics_fn::kDeleteAllNv, "GS ( L fn 65", 2, deleteAllNv},
    {graphics_fn::kDeleteAllDownload, "GS ( L fn 81", 2, deleteAllDownload},
    {graphics_fn::kDeleteNv, "GS ( L fn 66", 4, deleteOne},
    {graphics_fn::kDeleteDownload, "GS ( L fn 82", 4, deleteOne},
    // Densities, capacities and key lists: nothing on paper, and no row.
};

// GS ( L and GS 8 L: graphics defined, stored and printed.
void graphics(Machine& m, const Body& body) {
  for (const GraphicsRow& row : kGraphics) {
    if (row.fn != body[1] || body.size() < 2) continue;
    if (body.size() < row.minBody) return m.sink.marker(std::string(row.name) + ": parameters missing");
    return row.handle(m, body);
  }
}

// ---------------------------------------------------------------- functions

// GS ( k cn fn params: the 2D symbols' settings, data and print.
void symbol(Machine& m, const Body& body) {
  if (body.size() >= 2) m.sink.symbol(static_cast<int>(body[0]), static_cast<int>(body[1]), body.from(2), m.state);
}

// FS ( C fn 48 e: the encoding of text (UTF-8 or the code tables).
void encoding(Machine& m, const Body& body) {
  if (body.size() < 2 || body[0] != '0') return;
  (void)m.state.charset.selectEncoding(static_cast<uint8_t>(body[1]));
  m.changed();
}

// The beeper, the settings of ESC ( and FS ( and the others: nothing on paper, and no row.
constexpr FunctionRow kFunctions[] = {
    {GS, 'k', "GS ( k", symbol},
    {GS, 'L', "GS ( L", graphics},
    {FS, 'C', "FS ( C", encoding},
};

}  // namespace

void functionRule(Framer& f) {
  f.skip(1);
  f.skip(f.word());
}

void function32Rule(Framer& f) {
  f.skip(1);
  f.skip(f.dword());
}

void runFunction(Machine& m, const Bytes& b) {
  bool gs8 = b[0] == GS && b[1] == '8';
  Bytes body(b.from(gs8 ? 7 : 5));
  for (const FunctionRow& row : kFunctions)
    if (row.prefix == b[0] && row.letter == b[2]) return row.handle(m, body);
}

std::span<const FunctionRow> functions() { return kFunctions; }

void printStored(Machine& m, Store where, std::string_view key, int scaleX, int scaleY) {
  Stored& st = m.stored;
  const Image* found = nullptr;
  if (where == Store::NvGraphic || where == Store::DownloadGraphic) {
    auto& map = where == Store::NvGraphic ? st.nv : st.download;
    if (auto it = map.find(key); it != map.end()) found = &it->second.image;
  } else if (where == Store::NvBitImage) {
    size_t n = key.empty() ? 0 : static_cast<unsigned char>(key[0]);
    if (n >= 1 && n <= st.logos.size()) found = &st.logos[n - 1];
  } else if (where == Store::DownloadedBitImage && st.hasDownloaded) {
    found = &st.downloaded;
  }
  if (found) {
    Image scaled = found->scaled(scaleX, scaleY);
    m.sink.graphicPrinted(where, key, &scaled, m.state);
    return;
  }
  std::string name = where == Store::NvBitImage
                         ? "logo " + std::to_string(key.empty() ? 0 : static_cast<unsigned char>(key[0]))
                     : where == Store::DownloadedBitImage ? std::string("downloaded bit image")
                                                          : std::string(storeName(where)) + " \"" + keyText(key) + "\"";
  m.sink.graphicPrinted(where, key, nullptr, m.state);
  m.sink.marker(name + ": stored in the printer by an earlier job");
}

}  // namespace table
}  // namespace escpos
