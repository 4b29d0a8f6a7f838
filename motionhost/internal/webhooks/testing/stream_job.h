// A sliced job as the streaming benchmarks send it: layers of perimeter loops in short
// chords, zig-zag infill, retracted travels between them and the slicer's comments,
// as G-code lines that continue from one call to the next.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zelto::webhooks::testing {

class StreamJob {
 public:
  // The next `count` lines of the job, without their line ends.
  std::vector<std::string> Next(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
      if (pending_.empty()) Layer();
      out.push_back(std::move(pending_[next_]));
      if (++next_ == pending_.size()) {
        pending_.clear();
        next_ = 0;
      }
    }
    return out;
  }

 private:
  void Line(const char* fmt, auto... args) {
    char line[128];
    std::snprintf(line, sizeof line, fmt, args...);
    pending_.emplace_back(line);
  }

  // One layer: its height, two perimeters of a wavy loop of 0.3 mm chords, a travel,
  // then infill lines across a 40 mm square with short links.
  void Layer() {
    ++layer_;
    // The bed's 200 mm of Z hold 900 layers of 0.2 mm; the job starts over below that.
    const double z = 0.2 * (1 + layer_ % 900);
    Line(";LAYER:%d", layer_);
    Line("G1 E-0.8 F2100");
    Line("G1 Z%.3f F600", z);
    Line("G0 X%.3f Y110.000 F9000", 110.0 + Radius(0.0, 0));
    Line("G1 E0.8 F2100");
    Line(";TYPE:WALL-OUTER");
    for (int loop = 0; loop < 2; ++loop) {
      double angle = 0.0;
      bool first = true;
      while (angle < 2 * M_PI) {
        angle += 0.3 / Radius(angle, loop);
        const double r = Radius(angle, loop);
        if (first) {
          Line("G1 X%.3f Y%.3f E%.5f F2700", 110 + r * std::cos(angle), 110 + r * std::sin(angle), 0.3 * 0.033);
          first = false;
        } else {
          Line("G1 X%.3f Y%.3f E%.5f", 110 + r * std::cos(angle), 110 + r * std::sin(angle), 0.3 * 0.033);
        }
      }
    }
    Line("G1 E-0.8 F2100");
    Line("G0 X90.000 Y90.000 F9000");
    Line("G1 E0.8 F2100");
    Line(";TYPE:FILL");
    for (int i = 0; i < 40; ++i) {
      const double y = 90.0 + i;
      const bool right = i % 2 == 0;
      Line(i == 0 ? "G1 X%.3f Y%.3f E%.5f F6000" : "G1 X%.3f Y%.3f E%.5f", right ? 130.0 : 90.0, y, 40 * 0.033);
      Line("G1 X%.3f Y%.3f E%.5f", right ? 130.0 : 90.0, y + 1.0, 0.033);
    }
  }

  // The loop's radius at `angle`: between 15 and 25 mm, a little inside for the inner
  // perimeter.
  static double Radius(double angle, int loop) { return 20.0 + 5.0 * std::sin(3.0 * angle) - 0.4 * loop; }

  std::vector<std::string> pending_;
  std::size_t next_ = 0;
  int layer_ = 0;
};

}  // namespace zelto::webhooks::testing
