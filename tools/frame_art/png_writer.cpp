/*
 * Reduces a cairo image to a palette of at most 128 colours and saves it as a PNG with one byte
 * per pixel. The first pass turns the pixels into straight RGBA and counts each colour, the counts
 * then choose the palette, and a second pass maps pixels to palette indices. The file is opened
 * only after that, so libpng errors have just the file and its own structures to clean up. Pixels
 * are read as 32-bit words, so the surface must be an ARGB32 image.
 */
#include "png_writer.h"

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace frameart {

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

// Puts red in the top byte whatever the machine's byte order, giving one number per colour to use
// as map key and sort key.
uint32_t pack(Rgba c) {
  return static_cast<uint32_t>(c.r) << 24 | static_cast<uint32_t>(c.g) << 16 | static_cast<uint32_t>(c.b) << 8 | c.a;
}

Rgba unpack(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Cairo keeps premultiplied native-endian ARGB; fully transparent pixels
// become one colour.
Rgba straight(uint32_t argb) {
  uint32_t a = argb >> 24;
  if (a == 0) return {0, 0, 0, 0};
  // Undoes the premultiplying with rounding: channel 64 at alpha 128 gives (16320 + 64) / 128 =
  // 128. The minimum covers a channel larger than its alpha.
  auto un = [a](uint32_t c) { return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
  return {un((argb >> 16) & 0xff), un((argb >> 8) & 0xff), un(argb & 0xff), static_cast<uint8_t>(a)};
}

int distance(Rgba x, Rgba y) {
  int dr = x.r - y.r, dg = x.g - y.g, db = x.b - y.b, da = x.a - y.a;
  return dr * dr + dg * dg + db * db + 2 * da * da;
}

}  // namespace

bool writeIndexedPng(cairo_surface_t* surface, const std::string& path) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);

  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  std::unordered_map<uint32_t, uint32_t> counts;
  // Flat art comes in long runs of one colour: count runs, not pixels.
  uint32_t runValue = 0, runLength = 0, lastRaw = 0, lastValue = 0;
  bool haveLast = false;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      if (!haveLast || row[x] != lastRaw) {
        lastRaw = row[x];
        lastValue = pack(straight(lastRaw));
        haveLast = true;
      }
      pixels[static_cast<size_t>(y) * width + x] = lastValue;
      if (lastValue == runValue) {
        ++runLength;
      } else {
        // The run starts as transparent with length 0; without this check an image that has no
        // such pixels would still get a transparent palette entry.
        if (runLength > 0) counts[runValue] += runLength;
        runValue = lastValue;
        runLength = 1;
      }
    }
  }
  if (runLength > 0) counts[runValue] += runLength;
  // The 128 most frequent colours; the rare blends of edges map to the nearest.
  std::vector<std::pair<uint32_t, uint32_t>> byCount(counts.begin(), counts.end());
  // Equal counts are ordered by colour because the hash map's order is unspecified; the same
  // picture thus gives the same palette.
  std::sort(byCount.begin(), byCount.end(), [](const auto& l, const auto& r) {
    return l.second != r.second ? l.second > r.second : l.first < r.first;
  });
  if (byCount.size() > 128) byCount.resize(128);
  std::vector<Rgba> palette;
  std::unordered_map<uint32_t, uint8_t> index;
  for (const auto& [value, count] : byCount) {
    index[value] = static_cast<uint8_t>(palette.size());
    palette.push_back(unpack(value));
  }
  // Colours left out of the palette are searched for once and then remembered in `index`. On equal
  // distance the earlier, more frequent entry wins. It is called only for an existing pixel, so
  // palette[0] is there.
  auto lookup = [&](uint32_t value) {
    auto it = index.find(value);
    if (it != index.end()) return it->second;
    Rgba c = unpack(value);
    size_t best = 0;
    int bestDistance = distance(c, palette[0]);
    for (size_t i = 1; i < palette.size(); ++i) {
      int d = distance(c, palette[i]);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    index[value] = static_cast<uint8_t>(best);
    return static_cast<uint8_t>(best);
  };
  std::vector<uint8_t> indices(pixels.size());
  uint8_t lastIndex = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i == 0 || pixels[i] != pixels[i - 1]) lastIndex = lookup(pixels[i]);
    indices[i] = lastIndex;
  }

  // Read again after a longjmp from libpng: kept in memory, not a register.
  FILE* volatile file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports a later error by jumping back here with a nonzero result, so this branch serves
  // failed setup and failed writing alike and removes the partial file.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::remove(path.c_str());
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colors;
  std::vector<png_byte> alphas;
  for (const auto& c : palette) {
    colors.push_back({c.r, c.g, c.b});
    alphas.push_back(c.a);
  }
  png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  // Neighbouring palette indices are not related as numbers, so the PNG row filters would seldom
  // help compression.
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, indices.data() + static_cast<size_t>(y) * width);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only now, so a full disk can first show in this result.
  return std::fclose(file) == 0;
}

}  // namespace frameart
