/*
 * Replays the step commands of a board's record to find where the plotter's pen went, paints that
 * path as a picture of the bed, and measures the picture against the strokes it should show.
 * DrawnBed decodes the A, B and Z motors' steps, merges them by clock and marks a pixel per A or B
 * step: 0 untouched, 1 passed over with the pen up, 2 drawn. Cover then compares the pixels of
 * value 2 with the strokes in both directions, and Png turns the same pixels into an image for a
 * person to look at.
 */
#include "tests/e2e/game/bed_picture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "tests/e2e/board_record/board_record.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

namespace e2e::game {
namespace {

namespace chelper = zelto::chelper::testing;

// Steps of every axis motor of the world's board (rotation distance 40 mm, 16
// microsteps of 200 steps).
constexpr double kAxisStep = 40.0 / 3200;
// Between the plotter's drawing height (0.25 mm) and its travel height (1.25 mm).
constexpr double kDownBelow = 0.75;

// A parameter as the command's 32-bit word (a negative "add" wraps, as on the wire).
std::uint32_t Word(const std::string& line, const std::string& key) {
  return static_cast<std::uint32_t>(Param(line, key));
}

// The oid of the stepper configured on `pin`, or -1.
std::int64_t StepperOid(const std::vector<std::string>& record, const std::string& pin) {
  for (const std::string& line : record) {
    // The spaces around the pin keep PA1 from matching PA10, so the pin has to be followed by
    // another parameter on the line.
    if (line.starts_with("config_stepper ") && line.find(" step_pin=" + pin + " ") != std::string::npos) {
      return Param(line, "oid");
    }
  }
  return -1;
}

void AppendPng(void* out, void* data, int size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// Takes millimetres from the bed's front left corner. Row 0 is the far edge, hence the flipped y.
// The floor comes before the cast because a cast alone would pull x = -0.1 into column 0. Points
// off the bed read as untouched, so callers may probe across an edge.
unsigned char BedPicture::At(double x, double y) const {
  const int col = static_cast<int>(std::floor(x / kPixel));
  const int row = height - 1 - static_cast<int>(std::floor(y / kPixel));
  if (col < 0 || row < 0 || col >= width || row >= height) return 0;
  return pixels[static_cast<std::size_t>(row * width + col)];
}

std::string BedPicture::Png() const {
  std::vector<unsigned char> grey(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) grey[i] = pixels[i] == 2 ? 0 : pixels[i] == 1 ? 200 : 255;
  std::string png;
  // A picture that failed has no width and gives an empty string.
  if (width > 0) stbi_write_png_to_func(AppendPng, &png, width, height, 1, grey.data(), width);
  return png;
}

// Step counts have no origin of their own, so the caller's end position ties them to the bed: a
// wrong end shifts the whole drawing.
BedPicture DrawnBed(const std::vector<std::string>& record, double width, double depth, bs::Point end, double end_z) {
  BedPicture pic;
  const std::int64_t a_oid = StepperOid(record, "PA0");
  const std::int64_t b_oid = StepperOid(record, "PA2");
  const std::int64_t z_oid = StepperOid(record, "PA4");
  if (a_oid < 0 || b_oid < 0 || z_oid < 0) {
    pic.error = "no axis steppers in the record";
    return pic;
  }
  // The window starts at the last trsync_start; with none in the record it stays 0 and the whole
  // record is drawn.
  std::size_t last_probe = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record[i].starts_with("trsync_start ")) last_probe = i;
  }
  const chelper::StepTags tags{1, 2, 3};
  std::map<std::int64_t, chelper::StepDecoder> decoders;
  std::map<std::int64_t, std::size_t> window;  // steps before the window
  for (const std::int64_t oid : {a_oid, b_oid, z_oid}) {
    decoders.emplace(oid, chelper::StepDecoder(tags, static_cast<std::uint32_t>(oid)));
  }
  // Lines before the window are decoded too, since later steps build on the clock, direction and
  // position they leave. The count is taken before the line at the window's start is fed.
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i == last_probe) {
      for (auto& [oid, d] : decoders) window[oid] = d.steps().size();
    }
    const std::string& line = record[i];
    std::vector<std::uint32_t> words;
    if (line.starts_with("queue_step ")) {
      words = {tags.queue_step, Word(line, "oid"), Word(line, "interval"), Word(line, "count"), Word(line, "add")};
    } else if (line.starts_with("set_next_step_dir ")) {
      words = {tags.set_next_step_dir, Word(line, "oid"), Word(line, "dir")};
    } else if (line.starts_with("reset_step_clock ")) {
      words = {tags.reset_step_clock, Word(line, "oid"), Word(line, "clock")};
    } else {
      continue;
    }
    const auto it = decoders.find(words[1]);
    if (it != decoders.end()) it->second.feed(words);
  }

  struct Event {
    std::uint64_t clock;
    int axis;  // 0 A, 1 B, 2 Z
    std::int64_t position;
  };
  std::vector<Event> events;
  std::int64_t at[3] = {0, 0, 0};
  const std::int64_t oids[3] = {a_oid, b_oid, z_oid};
  for (int axis = 0; axis < 3; ++axis) {
    const auto& steps = decoders.at(oids[axis]).steps();
    const std::size_t from = window[oids[axis]];
    // Each motor enters the window at the position of its last earlier step, or at 0 if it has not
    // moved.
    if (from > 0) at[axis] = steps[from - 1].position;
    for (std::size_t k = from; k < steps.size(); ++k) events.push_back({steps[k].clock, axis, steps[k].position});
  }
  // Steps with equal clocks stay in the order A, B, Z, and each motor's own steps stay in
  // sequence.
  std::stable_sort(events.begin(), events.end(), [](const Event& l, const Event& r) { return l.clock < r.clock; });
  // Placed by the end position.
  std::int64_t last[3] = {at[0], at[1], at[2]};
  for (const Event& e : events) last[e.axis] = e.position;
  // Both motors move the pen together: 80 steps on A and B alike give 0.5 * 160 * 0.0125 = 1 mm in
  // x and none in y, while 80 on A alone give 0.5 mm in each.
  auto x_of = [](std::int64_t a, std::int64_t b) { return 0.5 * static_cast<double>(a + b) * kAxisStep; };
  auto y_of = [](std::int64_t a, std::int64_t b) { return 0.5 * static_cast<double>(a - b) * kAxisStep; };
  const double ox = end.X - x_of(last[0], last[1]);
  const double oy = end.Y - y_of(last[0], last[1]);
  const double oz = end_z - static_cast<double>(last[2]) * kAxisStep;

  pic.width = static_cast<int>(std::ceil(width / BedPicture::kPixel));
  pic.height = static_cast<int>(std::ceil(depth / BedPicture::kPixel));
  pic.pixels.assign(static_cast<std::size_t>(pic.width * pic.height), 0);
  for (const Event& e : events) {
    at[e.axis] = e.position;
    // A Z step marks nothing itself; it changes the height by which the following A and B steps
    // are judged.
    if (e.axis == 2) continue;
    const double x = ox + x_of(at[0], at[1]);
    const double y = oy + y_of(at[0], at[1]);
    const bool down = oz + static_cast<double>(at[2]) * kAxisStep < kDownBelow;
    const int col = static_cast<int>(std::floor(x / BedPicture::kPixel));
    const int row = pic.height - 1 - static_cast<int>(std::floor(y / BedPicture::kPixel));
    if (col < 0 || row < 0 || col >= pic.width || row >= pic.height) continue;
    unsigned char& p = pic.pixels[static_cast<std::size_t>(row * pic.width + col)];
    // The larger value wins, so a later travel over a drawn line does not erase it.
    p = std::max<unsigned char>(p, down ? 2 : 1);
  }
  return pic;
}

// Coverage is counted in samples along the strokes, stray in pixels. An empty picture gives
// samples with none covered.
Coverage Cover(const BedPicture& picture, const bs::Strokes& strokes) {
  Coverage c;
  const double px = BedPicture::kPixel;
  // The strokes' own raster, thickened by 1 mm, for the stray pixels.
  std::vector<unsigned char> near(picture.pixels.size(), 0);
  // The reach is 4 pixels each way, so the margin in millimetres changes with kPixel.
  auto mark_near = [&](double x, double y) {
    const int col = static_cast<int>(std::floor(x / px)), row = picture.height - 1 - static_cast<int>(std::floor(y / px));
    for (int dr = -4; dr <= 4; ++dr) {
      for (int dc = -4; dc <= 4; ++dc) {
        const int r = row + dr, cc = col + dc;
        if (r >= 0 && cc >= 0 && r < picture.height && cc < picture.width) near[static_cast<std::size_t>(r * picture.width + cc)] = 1;
      }
    }
  };
  auto drawn_near = [&](double x, double y) {
    for (double dx = -0.5; dx <= 0.5; dx += px) {
      for (double dy = -0.5; dy <= 0.5; dy += px) {
        if (picture.At(x + dx, y + dy) == 2) return true;
      }
    }
    return false;
  };
  for (const bs::Stroke& s : strokes) {
    for (std::size_t i = 1; i < s.size(); ++i) {
      const double length = std::hypot(s[i].X - s[i - 1].X, s[i].Y - s[i - 1].Y);
      // A 1.2 mm segment gets ceil(2.4) = 3 pieces and 4 samples. The minimum of 1 keeps a
      // zero-length segment from dividing by zero. Points shared by two segments are sampled
      // twice.
      const int n = std::max(1, static_cast<int>(std::ceil(length / 0.5)));
      for (int k = 0; k <= n; ++k) {
        const double t = static_cast<double>(k) / n;
        const double x = s[i - 1].X + t * (s[i].X - s[i - 1].X), y = s[i - 1].Y + t * (s[i].Y - s[i - 1].Y);
        ++c.samples;
        if (drawn_near(x, y)) ++c.covered;
        // Fills the piece up to the next sample at most a pixel apart; the last sample has no
        // piece after it.
        for (double fine = 0; fine < 0.5 && k < n; fine += px) {
          mark_near(x + fine / 0.5 * (s[i].X - s[i - 1].X) / n, y + fine / 0.5 * (s[i].Y - s[i - 1].Y) / n);
        }
        mark_near(x, y);
      }
    }
  }
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    if (picture.pixels[i] != 2) continue;
    ++c.drawn;
    if (!near[i]) ++c.stray;
  }
  return c;
}

}  // namespace e2e::game
