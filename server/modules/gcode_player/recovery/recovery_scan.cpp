#include "server/modules/gcode_player/recovery/recovery_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_player::recovery {

namespace {

namespace gh = gcode_handling;

inline constexpr common::ErrorKind kReadError{"recovery read"};

// Reads a file line by line through one buffer that grows only for a long line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kFirstBufferSize) {}

  // The next line without its line feed (and a carriage return before it); false at the
  // end of the file or on an error (then error() holds it).
  bool Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + begin_, '\n', end_ - begin_)) {
        const std::size_t at = static_cast<const char*>(nl) - buf_.data();
        line = Trimmed(begin_, at);
        begin_ = at + 1;
        return true;
      }
      if (eof_) {
        if (begin_ == end_) return false;
        line = Trimmed(begin_, end_);
        begin_ = end_;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  const std::optional<common::Error>& error() const { return error_; }

 private:
  std::string_view Trimmed(std::size_t b, std::size_t e) const {
    if (e > b && buf_[e - 1] == '\r') --e;
    return {buf_.data() + b, e - b};
  }

  bool Fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineSize) {
        error_ = common::Errorf(kLineTooLong, "line longer than %d bytes", static_cast<std::int64_t>(kMaxLineSize));
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineSize));
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = common::Errorf(kReadError, "read: %s", std::strerror(errno));
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<common::Error> error_;
};

std::optional<double> FloatParam(const gh::GCode& g, std::string_view key) {
  const std::string* text = g.Param(key);
  if (text == nullptr) return std::nullopt;
  auto v = gh::ParseFiniteFloat(*text);
  return v ? std::optional<double>(*v) : std::nullopt;
}

std::optional<std::int64_t> IntParam(const gh::GCode& g, std::string_view key) {
  const std::string* text = g.Param(key);
  if (text == nullptr) return std::nullopt;
  auto v = gh::ParseDecimalInt(*text, 64);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// The height layer marker `g` is printed on: its Z less its thickness R when both read
// and fit (a slicer job's marker gives the layer's own top), otherwise `before`, the Z
// the job stood at when the layer began.
double LayerBase(const gh::GCode& g, double before) {
  const auto z = FloatParam(g, "Z");
  const auto r = FloatParam(g, "R");
  if (z && r && *r > 0 && *r <= *z) return *z - *r;
  return before;
}

// The layer of a marker line "M532 L<n>"; nothing for any other line.
std::optional<std::int64_t> MarkerLayer(const gh::GCode& g) {
  if (g.Command != "M532") return std::nullopt;
  return IntParam(g, "L");
}

void Track(double& position, bool absolute, bool has, double value) {
  if (!has || !std::isfinite(value)) return;
  position = absolute ? value : position + value;
}

void TrackParam(double& position, bool absolute, const gh::GCode& g, std::string_view key) {
  const auto v = FloatParam(g, key);
  Track(position, absolute, v.has_value(), v.value_or(0));
}

// A slicer job's hop word: "G10 Z" lifts by the material's hop, "G11 Z<z>" lowers to z.
bool IsHop(const gh::GCode& g) { return (g.Command == "G10" || g.Command == "G11") && g.Param("Z") != nullptr; }

void Apply(RecoveryState& s, const gh::GCode& g) {
  const std::string& c = g.Command;
  if (c == "G0" || c == "G1") {
    const auto& m = g.Motion;
    Track(s.X, s.AbsoluteXYZ, m.HasX, m.X);
    Track(s.Y, s.AbsoluteXYZ, m.HasY, m.Y);
    Track(s.Z, s.AbsoluteXYZ, m.HasZ, m.Z);
    Track(s.E, s.AbsoluteE, m.HasE, m.E);
    // A move with Z goes to the job's height: the hop is over.
    if (m.HasZ && std::isfinite(m.Z)) s.ZHopped = false;
  } else if (IsHop(g)) {
    if (c == "G10") {
      s.ZHopped = true;
    } else if (auto z = FloatParam(g, "Z")) {
      s.Z = *z;
      s.ZHopped = false;
    }
  } else if (c == "G2" || c == "G3") {
    // An arc ends at its X, Y (and Z, for a helix) like a line; I and J only place its
    // centre. Its E is the extrusion up to that end.
    TrackParam(s.X, s.AbsoluteXYZ, g, "X");
    TrackParam(s.Y, s.AbsoluteXYZ, g, "Y");
    TrackParam(s.Z, s.AbsoluteXYZ, g, "Z");
    TrackParam(s.E, s.AbsoluteE, g, "E");
  } else if (c == "M106") {
    // The motion host's reading: S defaults to full power and may not be negative.
    if (g.Param("S") == nullptr) {
      s.FanSpeed = 255;
    } else if (auto v = FloatParam(g, "S"); v && *v >= 0) {
      s.FanSpeed = *v;
    }
  } else if (c == "M107") {
    s.FanSpeed = 0;
  } else if (c == "M220") {
    // The playback's reading: no S is 100 %, a factor must be above 0.
    if (g.Param("S") == nullptr) {
      s.SpeedFactor = 100;
    } else if (auto v = FloatParam(g, "S"); v && *v > 0) {
      s.SpeedFactor = *v;
    }
  } else if (c == "G90" || c == "G91") {
    s.AbsoluteXYZ = c == "G90";
  } else if (c == "M82" || c == "M83") {
    s.AbsoluteE = c == "M82";
  } else if (c == "G92") {
    for (auto [key, pos] : {std::pair{"X", &s.X}, {"Y", &s.Y}, {"Z", &s.Z}, {"E", &s.E}}) {
      if (auto v = FloatParam(g, key)) *pos = *v;
    }
  } else if (c == "M104" || c == "M109") {
    const auto tool = IntParam(g, "T");
    const int t = tool ? static_cast<int>(*tool) : s.CurrentTool;
    s.UsedTools.insert(t);
    auto temp = FloatParam(g, "S");
    if (!temp && c == "M109") temp = FloatParam(g, "R");
    if (temp) s.ToolTemperatures[t] = *temp;
  } else if (c == "M140" || c == "M190") {
    if (auto v = FloatParam(g, "S")) s.BedTemperature = *v;
  } else if (c == "M141" || c == "M191") {
    if (auto v = FloatParam(g, "S")) s.ChamberTemperature = *v;
  } else if (c == "M532") {
    if (auto v = IntParam(g, "L")) s.Layer = *v;
    if (auto z = FloatParam(g, "Z")) s.Z = s.LayerZ = *z;
  } else if (c == "M1105") {
    if (auto v = IntParam(g, "S")) s.LineType = static_cast<int>(*v);
  } else if (c.size() == 2 && c[0] == 'T' && c[1] >= '0' && c[1] <= '9') {
    s.CurrentTool = c[1] - '0';
  } else if (c.size() == 3 && c[0] == 'T' && c[1] == '1' && c[2] >= '0' && c[2] <= '9') {
    // The slicer-job tool selections T10 ... T19 name tools 0 ... 9.
    s.CurrentTool = c[2] - '0';
  }
}

// Runs `visit` on every line of `path` with its number and parsed form until it gives
// false. The scan's outcome: stopped by `visit` (true), or the file's end (false), or
// the open or read error.
common::Result<bool> ForEachLine(const std::string& path,
                                 const std::function<bool(std::uint32_t, std::string_view, const gh::GCode&)>& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Errorf(kReadError, "open %s: %s", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  LineReader reader(fd);
  std::string_view line;
  for (std::uint32_t n = 1; reader.Next(line); ++n) {
    if (!visit(n, line, gh::CommandToGcode(line))) return true;
  }
  if (reader.error()) return common::Fail(*reader.error());
  return false;
}

common::Error NotFound() { return common::Error(kTargetNotFound, kTargetNotFoundText); }

}  // namespace

void ApplyRecoveryCommand(RecoveryState& state, std::string_view line) { Apply(state, gh::CommandToGcode(line)); }

common::Result<RecoveryState> AnalyzeRecoveryState(const std::string& path, std::uint32_t target_line,
                                                   std::int64_t target_layer) {
  RecoveryState state;
  const bool found = TRY(ForEachLine(path, [&](std::uint32_t n, std::string_view, const gh::GCode& g) {
    if (target_line != 0 && n == target_line) {
      state.StartLine = n;
      state.StartLineHops = IsHop(g);
      return false;
    }
    const double before = state.Z;
    Apply(state, g);
    if (target_layer != 0 && MarkerLayer(g) == target_layer) {
      state.StartLine = n + 1;
      state.LayerZ = LayerBase(g, before);
      return false;
    }
    return true;
  }));
  if (!found) return common::Fail(NotFound());
  return state;
}

common::Result<RecoveryState> AnalyzeModelRecoveryState(const std::string& path, std::uint32_t recorded_line,
                                                        std::int64_t layer) {
  const std::uint32_t low = recorded_line & 0xFFFFu;
  RecoveryState state;
  std::optional<RecoveryState> before, inLayer;
  std::optional<common::Error> ambiguous;
  bool seenMarker = false;
  (void)TRY(ForEachLine(path, [&](std::uint32_t n, std::string_view, const gh::GCode& g) {
    const auto marker = MarkerLayer(g);
    bool layerEnds = false;
    if (!seenMarker && marker == layer) {
      seenMarker = true;
    } else if (seenMarker && marker && *marker != layer) {
      layerEnds = true;
    }
    if ((n & 0xFFFFu) == low) {
      if (!seenMarker) {
        before = state;
        before->StartLine = n;
        before->StartLineHops = IsHop(g);
      } else if (inLayer) {
        ambiguous = common::Errorf(kTargetAmbiguous,
                                   "lines %d and %d of layer %d both match the recorded line number %d",
                                   inLayer->StartLine, n, layer, recorded_line);
        return false;
      } else {
        inLayer = state;
        inLayer->StartLine = n;
        inLayer->StartLineHops = IsHop(g);
      }
    }
    if (layerEnds) return false;
    Apply(state, g);
    return true;
  }));
  if (ambiguous) return common::Fail(*ambiguous);
  if (!seenMarker) return common::Fail(NotFound());
  if (inLayer) return *inLayer;
  if (before) return *before;
  return common::Fail(NotFound());
}

}  // namespace varnod::modules::gcode_player::recovery
