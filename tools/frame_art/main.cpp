// Build-time generator of the bundle's frame packs: draws the cartoon cat of
// every frame and writes the packs as PNG files into <resources>/<pack>/.
//
//   vobbin_frame_art <resources-folder> [--stamp FILE] [--sheet FILE.png]
//
// Fails (exit 1) unless every pack the store requires comes out complete.
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_store.h"
#include "cat_drawing.h"
#include "common/files.h"
#include "packs.h"
#include "png_writer.h"

namespace {

// Borrows its frame: the pack list must stay alive and unchanged until rendering ends.
struct Job {
  const frameart::Frame* frame;
  std::string path;
};

// Renders the jobs on every core; false when a file could not be written.
bool renderAll(const std::vector<Job>& jobs) {
  // The workers share this counter. Each fetch hands out a different index, so no frame is drawn
  // twice and quick workers simply take more.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    // A cairo context can't be drawn on by several threads at once, so each worker has its own,
    // reused for all its jobs because drawFrame clears it first.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frameart::kWidth, frameart::kHeight);
    cairo_t* cr = cairo_create(surface);
    // One failed write stops the others too, once they finish the frame in hand.
    for (size_t i = next++; i < jobs.size() && !failed; i = next++) {
      frameart::drawFrame(cr, jobs[i].frame->pose, jobs[i].frame->props);
      cairo_surface_flush(surface);
      if (!frameart::writeIndexedPng(surface, jobs[i].path)) failed = true;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  };
  // hardware_concurrency may return 0 when the count is unknown; at least one worker must run or
  // no frame would be drawn.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
  // The workers use this function's locals by reference, so all must end before it returns.
  for (auto& t : threads) t.join();
  return !failed;
}

// A contact sheet: six evenly spaced frames of every pack, one pack a row.
bool writeSheet(const std::vector<frameart::Pack>& packs, const std::string& path) {
  const int perRow = 6;
  const double scale = 0.5;
  // Cells are 144 by 156 pixels with a 16 pixel label above, so ten packs make a sheet of 864 by
  // 1720.
  const int cellW = static_cast<int>(frameart::kWidth * scale), cellH = static_cast<int>(frameart::kHeight * scale);
  const int labelH = 16;
  int width = perRow * cellW, height = static_cast<int>(packs.size()) * (cellH + labelH);
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_rgb(cr, 0.93, 0.95, 0.97);
  cairo_paint(cr);
  // drawFrame wipes its whole target, so frames can't be drawn straight onto the sheet; each goes
  // here first and is then scaled down into its cell.
  cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frameart::kWidth, frameart::kHeight);
  cairo_t* fcr = cairo_create(frame);
  for (size_t row = 0; row < packs.size(); ++row) {
    const auto& pack = packs[row];
    double top = static_cast<double>(row) * (cellH + labelH);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.3);
    cairo_set_font_size(cr, 12);
    cairo_move_to(cr, 4, top + 12);
    cairo_show_text(cr, (pack.dir + "  (" + std::to_string(pack.frames.size()) + " frames)").c_str());
    for (int k = 0; k < perRow; ++k) {
      // Multiplying before dividing spreads the picks evenly: 20 frames give 0, 3, 6, 10, 13 and
      // 16. A pack of fewer than six repeats some, and an empty pack would have no valid index.
      size_t index = pack.frames.size() * static_cast<size_t>(k) / perRow;
      frameart::drawFrame(fcr, pack.frames[index].pose, pack.frames[index].props);
      cairo_surface_flush(frame);
      cairo_save(cr);
      cairo_translate(cr, k * cellW, top + labelH);
      cairo_scale(cr, scale, scale);
      cairo_set_source_surface(cr, frame, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    }
  }
  bool ok = cairo_surface_write_to_png(sheet, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(fcr);
  cairo_surface_destroy(frame);
  cairo_destroy(cr);
  cairo_surface_destroy(sheet);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto usage = [&] {
    std::fprintf(stderr, "usage: %s <resources-folder> [--stamp FILE] [--sheet FILE.png]\n", argv[0]);
    return 2;
  };
  std::string out, stamp, sheet;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value falls through to the usage message, since its leading
    // dash also keeps it from being taken as the folder.
    if (arg == "--stamp" && i + 1 < argc) {
      stamp = argv[++i];
    } else if (arg == "--sheet" && i + 1 < argc) {
      sheet = argv[++i];
    } else if (out.empty() && !arg.empty() && arg[0] != '-') {
      out = arg;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();

  // Must outlive renderAll, because the jobs point into it.
  auto packs = frameart::allPacks();
  vobbin::AssetFileOps files;
  std::vector<Job> jobs;
  for (const auto& pack : packs) {
    // A fresh folder each time, so renamed frames leave nothing stale behind.
    std::string dir = vobbin::joinPath(out, pack.dir);
    if (!files.removeTree(dir) || !files.createDirectories(dir)) {
      std::fprintf(stderr, "frame_art: cannot prepare %s\n", dir.c_str());
      return 1;
    }
    // `frame` is a reference into `packs`, so the stored address stays good after the loop.
    for (const auto& frame : pack.frames) jobs.push_back({&frame, vobbin::joinPath(dir, frame.name)});
  }
  if (!renderAll(jobs)) {
    std::fprintf(stderr, "frame_art: cannot write the frames into %s\n", out.c_str());
    return 1;
  }
  // Checked after rendering and before the sheet and stamp, so an incomplete pack leaves neither
  // newly written.
  for (const auto& pack : vobbin::AssetStore::requiredFrameDirs()) {
    if (!vobbin::AssetStore::hasValidFrameDir(vobbin::joinPath(out, pack), pack)) {
      std::fprintf(stderr, "frame_art: pack %s is incomplete\n", pack.c_str());
      return 1;
    }
  }
  if (!sheet.empty() && !writeSheet(packs, sheet)) {
    std::fprintf(stderr, "frame_art: cannot write %s\n", sheet.c_str());
    return 1;
  }
  // Written last, so a new stamp means that all earlier steps succeeded. It holds the number of
  // frames, such as "120 frames".
  if (!stamp.empty() && !files.writeFileAtomic(stamp, std::to_string(jobs.size()) + " frames\n")) {
    std::fprintf(stderr, "frame_art: cannot write %s\n", stamp.c_str());
    return 1;
  }
  return 0;
}
