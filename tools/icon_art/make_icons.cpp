// Draws the program's icon (a mosaic of four tiles on a rounded square) at every size the program and its
// packages use, and writes them as PNG files plus the .ico and .icns containers. Run by hand when the
// artwork changes (cmake --build build --target tessaro-icon-art); the results are committed in config/icons/.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Channels run from 0 to 1, and the colour is not multiplied by alpha.
struct Rgba {
  double r, g, b, a;
};

// Signed distance from (x, y) to a rounded rectangle centred at (cx, cy) with half sizes hw, hh.
double rounded_rect_distance(double x, double y, double cx, double cy, double hw, double hh, double radius) {
  // Taking abs folds the four corners into one. qx and qy are then measured from an inner
  // rectangle shrunk by the radius. For a tile at 0.355 with half size 0.125 and radius 0.04, the
  // point (0.48, 0.355) gives qx = 0.04 and qy = -0.085, so the result is 0.04 - 0.04 = 0: exactly
  // on the edge.
  double qx = std::abs(x - cx) - (hw - radius);
  double qy = std::abs(y - cy) - (hh - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  // The min term is non-zero only inside the inner rectangle, where `outside` is 0; it makes the
  // distance more negative towards the centre.
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Source-over blending. Each colour is weighted by its alpha and the sum divided by the combined
// alpha, so an opaque top replaces the bottom. Two fully transparent inputs return early, as the
// division would be by zero.
Rgba over(Rgba top, Rgba bottom) {
  double a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// The artwork in unit coordinates (0..1 across the icon).
Rgba sample(double x, double y) {
  Rgba pixel{0, 0, 0, 0};
  // Base: a rounded square with a diagonal teal-to-indigo gradient.
  if (rounded_rect_distance(x, y, 0.5, 0.5, 0.46, 0.46, 0.11) <= 0) {
    // t grows from the top left to the bottom right; at the centre it is 0.5, which gives (0.115,
    // 0.425, 0.71).
    double t = std::clamp((x + y) / 2, 0.0, 1.0);
    pixel = {0.05 + 0.13 * t, 0.55 - 0.25 * t, 0.62 + 0.18 * t, 1.0};
  }
  // Four tiles (tesserae) in a 2x2 grid; the lower right one is the accent.
  struct Tile {
    double cx, cy;
    Rgba color;
  };
  // Centres lie 0.29 apart and tiles are 0.25 wide, so a gap of 0.04 shows the base between them
  // and no two tiles overlap.
  const std::array<Tile, 4> tiles = {{
      {0.355, 0.355, {0.97, 0.98, 1.0, 1.0}},
      {0.645, 0.355, {0.86, 0.93, 0.98, 1.0}},
      {0.355, 0.645, {0.86, 0.93, 0.98, 1.0}},
      {0.645, 0.645, {1.0, 0.72, 0.26, 1.0}},
  }};
  for (const auto& tile : tiles)
    if (rounded_rect_distance(x, y, tile.cx, tile.cy, 0.125, 0.125, 0.04) <= 0) pixel = over(tile.color, pixel);
  return pixel;
}

// Returns size * size * 4 bytes in RGBA order, rows from top to bottom, which is the layout
// encode_png reads.
std::vector<std::uint8_t> render(int size) {
  constexpr int kSamples = 8;  // per axis: smooth edges even at 16 px
  std::vector<std::uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          // The 0.5 puts each sample in the middle of its cell, so the grid is symmetric within
          // the pixel.
          Rgba s = sample((px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size);
          // Colours are summed weighted by alpha; otherwise the black of transparent samples would
          // darken the icon's edges.
          r += s.r * s.a, g += s.g * s.a, b += s.b * s.a, a += s.a;
        }
      auto* out = &rgba[(static_cast<size_t>(py) * size + px) * 4];
      auto channel = [&](double premultiplied) {
        // Dividing by the summed alpha undoes that weighting. A pixel with no coverage has nothing
        // to divide by and becomes 0.
        return static_cast<std::uint8_t>(std::lround(a > 0 ? std::clamp(premultiplied / a, 0.0, 1.0) * 255 : 0));
      };
      out[0] = channel(r), out[1] = channel(g), out[2] = channel(b);
      // Alpha is the covered share of the 64 samples: 32 covered samples give 127.5, rounded to
      // 128.
      out[3] = static_cast<std::uint8_t>(std::lround(a / (kSamples * kSamples) * 255));
    }
  return rgba;
}

// libpng calls this with each piece of output; the io pointer is the vector handed to
// png_set_write_fn.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a non-zero result. The structs are freed
  // first, then the failure goes on as an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<size_t>(y) * size * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Writes the low `bytes` bytes, lowest first: value 1 in 2 bytes becomes 01 00. The .ico fields
// use this order, the .icns lengths the opposite one.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Windows icon: a directory of PNG-compressed images.
std::vector<std::uint8_t> make_ico(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
  std::vector<std::uint8_t> out;
  put_le(out, 0, 2), put_le(out, 1, 2), put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  // Image data starts after the 6-byte header and one 16-byte entry per image; with four images
  // the first lies at byte 70.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, png] : images) {
    // Width and height have one byte each, and the format uses 0 to mean 256.
    out.push_back(size >= 256 ? 0 : size), out.push_back(size >= 256 ? 0 : size);
    out.push_back(0), out.push_back(0);
    put_le(out, 1, 2), put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(png.size()), 4), put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(png.size());
  }
  // The data must follow in directory order, because the offsets above were added up in that
  // order.
  for (const auto& image : images) out.insert(out.end(), image.second.begin(), image.second.end());
  return out;
}

// macOS icon: typed PNG entries in an "icns" container.
std::vector<std::uint8_t> make_icns(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  // The body is built first because the container header states the total length.
  std::vector<std::uint8_t> body;
  for (const auto& [type, png] : entries) {
    // Types are copied without padding, so each must be exactly four characters.
    body.insert(body.end(), type.begin(), type.end());
    // The length counts the 8 bytes of type and length too: a PNG of 1000 bytes is recorded as
    // 1008.
    put_be(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<std::uint8_t> out{'i', 'c', 'n', 's'};
  put_be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state as well, so this one check also covers a
  // path that cannot be opened.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tessaro-icon-art OUTPUT_FOLDER\n";
    return 2;
  }
  try {
    std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> pngs;
    // Every size that png_of is asked for below must be in this list, or the run stops with an
    // error.
    for (int size : {16, 32, 48, 64, 128, 256, 512}) {
      pngs.emplace_back(size, encode_png(render(size), size));
      write_file(folder / (std::to_string(size) + "x" + std::to_string(size) + ".png"), pngs.back().second);
    }
    auto png_of = [&](int size) {
      for (const auto& [s, png] : pngs)
        if (s == size) return png;
      throw std::runtime_error("size not rendered");
    };
    // The "@2x" name means double pixel density, so the 128-point icon holds the 256-pixel image.
    write_file(folder / "128x128@2x.png", png_of(256));
    write_file(folder / "icon.ico",
               make_ico({{16, png_of(16)}, {32, png_of(32)}, {48, png_of(48)}, {256, png_of(256)}}));
    write_file(folder / "icon.icns", make_icns({{"icp4", png_of(16)},
                                                {"icp5", png_of(32)},
                                                {"icp6", png_of(64)},
                                                {"ic07", png_of(128)},
                                                {"ic08", png_of(256)},
                                                {"ic09", png_of(512)}}));
  } catch (const std::exception& e) {
    std::cerr << "tessaro-icon-art: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
