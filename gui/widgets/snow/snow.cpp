/*
 * Steps a particle animation of falling snow and paints it. Update advances one frame: it adopts
 * the screen size, handles switching on and off, rebuilds the button boxes, then spawns and moves
 * flakes, smooths the bank and moves the excavator and its debris. The bank is a row of column
 * heights that landing flakes raise and that the excavator and touches set to zero. ReDraw paints
 * this state without advancing it, and ProcessInputEvent changes it between frames. Only the
 * on/off switch is atomic, so the other calls must not overlap.
 */
#include "gui/widgets/snow/snow.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/glimra/random.h"

namespace varnod::gui::widgets::snow {
namespace {

namespace g = glimra;

double U() { return g::ProcessRandom().Float64(); }

// Halves away from zero.
int Nearest(double v) { return static_cast<int>(std::round(v)); }

void Fill(g::RenderContext& ctx, int x, int y, int w, int h, std::uint8_t r, std::uint8_t gr, std::uint8_t b,
          std::uint8_t a) {
  (void)ctx.SetDrawColor(r, gr, b, a);
  (void)ctx.FillRect(SDL_Rect{x, y, w, h});
}

}  // namespace

SnowOverlay::SnowOverlay(g::Point2D screen, ButtonProvider buttons) : buttons_(std::move(buttons)) {
  resize(screen);
}

SnowOverlay::~SnowOverlay() { destroyExcavatorTexture(); }

// Clearing the failure flag as well lets the next draw try the texture again, even on a backend
// that refused it.
void SnowOverlay::Free() {
  destroyExcavatorTexture();
  excavatorTextureBackend_ = 0;
  excavatorTextureFailed_ = false;
}

// A NaN passes through the clamp unchanged; ReDraw then treats it as fully opaque.
void SnowOverlay::SetOpacity(double o) { opacity_ = std::clamp(o, 0.0, 1.0); }

void SnowOverlay::SetSize(g::Point2D s) {
  if (s.X <= 0 || s.Y <= 0 || s == size_) return;
  resize(s);
}

// A width of 800 gives 100 columns and 801 gives 101. The bank survives a resize only if the
// column count stays the same. Both arrays must keep equal lengths, because smoothBottom indexes
// them together.
void SnowOverlay::resize(g::Point2D screen) {
  screenSize_ = screen;
  size_ = screen;
  const std::size_t columns = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(screen.X / kColumnWidth)));
  if (columns != bottom_.size()) {
    bottom_.assign(columns, 0);
    bottomCopy_.assign(columns, 0);
  }
}

// time_ restarts at zero, so touchVisibleUntil_ must go back too, or an old deadline would show
// the touch mark again. The excavator's texture is kept, so switching on again needs no new
// upload.
void SnowOverlay::reset() {
  flakes_.clear();
  debris_.clear();
  std::fill(bottom_.begin(), bottom_.end(), 0);
  spawnAccum_ = 0;
  time_ = 0;
  excavator_ = {};
  touchVisibleUntil_ = 0;
}

void SnowOverlay::Update(double dt, g::Point2D screen) {
  if (screen.X > 0 && screen.Y > 0 &&
      (std::abs(screen.X - screenSize_.X) > 0.5 || std::abs(screen.Y - screenSize_.Y) > 0.5)) {
    resize(screen);
  }
  // The switch is compared with its state in the previous frame, and before dt is looked at, so
  // the snow is cleared even in a frame of zero length.
  if (!enabled_.load()) {
    if (wasEnabled_) {
      reset();
      wasEnabled_ = false;
      g::RequestRedraw();
    }
    return;
  }
  if (!wasEnabled_) {
    reset();
    wasEnabled_ = true;
  }
  if (dt <= 0) return;
  // After a stall the animation goes on slowly instead of leaping: at the top speed of 120 px/s a
  // flake falls at most 12 px per frame.
  dt = std::min(dt, 0.1);
  time_ += dt;
  // Kept from frame to frame: the list is made again every frame.
  std::vector<ButtonBox>& boxes = boxes_;
  boxes.clear();
  if (buttons_) {
    for (const auto& b : buttons_()) {
      if (b) boxes.push_back(boxOf(b));
    }
  }
  spawn(dt, boxes);
  updateFlakes(dt, boxes);
  smoothBottom(dt);
  updateExcavator(dt);
  updateDebris(dt);
  g::RequestRedraw();  // the snow moves every frame
}

// A button without an area still gets a box, but one that doesn't count: find returns it, and
// flakes bound to it are let go. The pointer must not be null; Update filters those out.
SnowOverlay::ButtonBox SnowOverlay::boxOf(const std::shared_ptr<g::Button>& b) {
  ButtonBox box;
  box.button = b.get();
  const g::Point2D p = b->GetPosition(), s = b->GetSize();
  if (s.X <= 0 || s.Y <= 0) return box;
  box.counts = true;
  box.left = p.X;
  box.top = p.Y;
  box.w = s.X;
  box.h = s.Y;
  box.right = p.X + s.X;
  box.bottom = p.Y + s.Y;
  box.centre = p.X + s.X / 2;
  return box;
}

// Compares addresses only and never follows them, so a flake may hold a target that has since been
// destroyed. Null means the button is no longer on the screen.
const SnowOverlay::ButtonBox* SnowOverlay::find(const std::vector<ButtonBox>& boxes, const g::Button* b) const {
  for (const auto& box : boxes) {
    if (box.button == b) return &box;
  }
  return nullptr;
}

// True if a flake passing 22 px beside the button, on at least one side, stays 4 px or more inside
// the screen.
bool SnowOverlay::hasRoom(const ButtonBox& b) const {
  return b.left - 22 >= 4 || b.right + 22 <= screenSize_.X - 4;
}

// The lowest score wins. It grows with the distance from the button's centre and with its depth on
// the screen, while a random part of up to 140 spreads flakes over several buttons instead of
// sending them all to the nearest. Returns null if no button qualifies.
const SnowOverlay::ButtonBox* SnowOverlay::pickButton(const std::vector<ButtonBox>& boxes, double x, bool resting) {
  const ButtonBox* best = nullptr;
  double best_score = 0;
  const double H = screenSize_.Y, W = screenSize_.X;
  for (const auto& b : boxes) {
    if (!b.counts || b.w < 16 || b.h < 16 || b.top < 40 || b.top > H - 60 || b.right < 0 || b.left > W) continue;
    if (resting) {
      if (std::abs(b.centre - x) > 220) continue;
    } else if (x < b.left - 40 || x > b.right + 40 || !hasRoom(b)) {
      continue;
    }
    const double score = std::abs(x - b.centre) + U() * 140 + 0.15 * b.top;
    if (!best || score < best_score) {
      best = &b;
      best_score = score;
    }
  }
  return best;
}

// The rate follows the width: 40 flakes a second at 800 px, held between 20 and 70. Fractions are
// carried over in spawnAccum_, whose cap of 4 limits the burst in one frame. With the list full it
// is emptied, so no backlog is released once there is room.
void SnowOverlay::spawn(double dt, const std::vector<ButtonBox>& boxes) {
  if (flakes_.size() >= kMaxFlakes) {
    spawnAccum_ = 0;
    return;
  }
  const double rate = std::clamp(screenSize_.X / 800 * 40, 20.0, 70.0);
  spawnAccum_ = std::min(spawnAccum_ + rate * dt, 4.0);
  while (spawnAccum_ >= 1 && flakes_.size() < kMaxFlakes) {
    spawnAccum_ -= 1;
    newFlake(boxes);
  }
}

void SnowOverlay::newFlake(const std::vector<ButtonBox>& boxes) {
  const double W = screenSize_.X;
  flake f;
  f.x = U() * W;
  f.y = -(U() * 20) - 6;
  f.size = 1.4 + U() * 2.8;
  f.alpha = static_cast<std::uint8_t>(150 + g::ProcessRandom().Below(106));
  f.phase = U() * 2 * std::numbers::pi;
  f.vx = 10 * (U() - 0.5);
  f.vy = 45 + 8 * f.size + U() * 25;
  const double t = U();
  // About a fifth of the flakes look for a button to rest on and a tenth for one to steer around.
  // Those that find none simply fall.
  if (t < 0.2) {
    if (const ButtonBox* b = pickButton(boxes, f.x, true)) {
      f.mode = FlakeResting;
      f.target = b->button;
      f.targetOffset = 0.15 + U() * 0.7;
    }
  } else if (t < 0.3) {
    if (const ButtonBox* b = pickButton(boxes, f.x, false)) {
      const bool left_room = b->left - 22 >= 4;
      const bool right_room = b->right + 22 <= W - 4;
      double side = 0;
      if (left_room && right_room) {
        side = f.x < b->centre ? -1 : 1;
      } else if (left_room) {
        side = -1;
      } else if (right_room) {
        side = 1;
      }
      if (side != 0) {
        f.mode = FlakeSteering;
        f.target = b->button;
        f.avoidSide = side;
      }
    }
  }
  flakes_.push_back(f);
}

int SnowOverlay::columnAt(double x) const {
  if (bottom_.empty()) return -1;
  // Flakes drift up to 8 px past either side before they wrap, so the column is clamped to the
  // outermost ones.
  const int c = static_cast<int>(std::trunc(x / kColumnWidth));
  return std::clamp(c, 0, static_cast<int>(bottom_.size()) - 1);
}

void SnowOverlay::deposit(double x) {
  if (bottom_.empty()) return;
  const int c = columnAt(x + 6 * (U() - 0.5));
  const double H = screenSize_.Y;
  const double share[3] = {65 * 0.25 / 8, 65 * 0.5 / 8, 65 * 0.25 / 8};
  for (int k = -1; k <= 1; ++k) {
    const int i = c + k;
    if (i < 0 || i >= static_cast<int>(bottom_.size())) continue;
    bottom_[static_cast<std::size_t>(i)] = std::min(bottom_[static_cast<std::size_t>(i)] + share[k + 1], H);
  }
}

// Survivors are moved to the front of the same vector. kept never exceeds i, so no flake is
// overwritten before it is read.
void SnowOverlay::updateFlakes(double dt, const std::vector<ButtonBox>& boxes) {
  const double W = screenSize_.X, H = screenSize_.Y;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < flakes_.size(); ++i) {
    flake f = flakes_[i];
    if (f.stuck) {
      const ButtonBox* b = find(boxes, f.target);
      if (b && b->counts) {
        // The position is taken from the button anew each frame, so a resting flake follows a
        // button that moves.
        f.y = b->top - f.size;
        const double lo = b->left + 2, hi = b->right - f.size - 2;
        // On a very narrow button lo exceeds hi, which std::clamp doesn't allow, so the flake is
        // centred between them.
        f.x = lo <= hi ? std::clamp(f.x, lo, hi) : (lo + hi) / 2;
        f.stickTime -= dt;
        if (f.stickTime <= 0) {
          const double side = f.x > b->centre ? 1 : -1;
          f.stuck = false;
          f.mode = FlakeFalling;
          f.target = nullptr;
          // Put 3 px beyond the nearer side and without a target, the flake falls past the button
          // instead of landing on it again.
          f.x = b->centre + side * (3 + b->w / 2);
          f.vx = 28 * side;
          f.vy = 40 + U() * 25;
        } else {
          flakes_[kept++] = f;
          continue;
        }
      } else {
        f.stuck = false;
        f.mode = FlakeFalling;
        f.target = nullptr;
      }
    }
    const ButtonBox* b = f.target ? find(boxes, f.target) : nullptr;
    if (f.target && !b) {
      f.mode = FlakeFalling;
      f.target = nullptr;
    }
    if (f.mode == FlakeResting && b) {
      if (!b->counts || f.y > b->bottom + 2) {
        f.mode = FlakeFalling;
        f.target = nullptr;
      } else {
        // Closes a share of the remaining distance each frame, 18% at 0.1 s. The limit of 1
        // prevents overshooting.
        f.x += (b->left + f.targetOffset * b->w - f.x) * std::min(1.0, 1.8 * dt);
        if (f.y + f.size >= b->top && b->left <= f.x && f.x <= b->right) {
          f.y = b->top - f.size;
          f.stuck = true;
          f.stickTime = 1.6 + U() * 2.2;
          flakes_[kept++] = f;
          continue;
        }
      }
    } else if (f.mode == FlakeSteering && b) {
      if (!b->counts || f.y > b->bottom + 30) {
        f.mode = FlakeFalling;
        f.target = nullptr;
      } else if (f.y + f.size > b->top - 30 && f.y < b->bottom + 30) {
        const double goal = std::clamp(f.avoidSide > 0 ? b->right + 22 : b->left - 22, 4.0, W - 4);
        f.x += (goal - f.x) * std::min(1.0, 2.2 * dt);
      }
    }
    f.vy = std::min(f.vy + 10 * dt, 120.0);
    f.y += f.vy * dt;
    f.x += f.vx * dt + 9 * dt * std::sin(f.phase + 1.3 * time_);
    if (f.x < -8) {
      f.x = W + 8;
    } else if (f.x > W + 8) {
      f.x = -8;
    }
    const int c = columnAt(f.x);
    const double bank = c < 0 ? 0 : bottom_[static_cast<std::size_t>(c)];
    // A deposit raises the bank at once, so later flakes in this same loop already land on the
    // higher snow.
    if (f.y + f.size >= H - bank) {
      deposit(f.x);
      continue;
    }
    if (f.y > H + 12) continue;
    flakes_[kept++] = f;
  }
  flakes_.resize(kept);
}

// Weights of 1/4, 1/2 and 1/4 turn heights 0, 8, 0 into 2, 4, 2. An outermost column stands in for
// its missing neighbour, so the total is kept. The targets are computed in full before any height
// changes; at 0.1 s a quarter of the way is covered, taking the 8 to 7.
void SnowOverlay::smoothBottom(double dt) {
  const std::size_t n = bottom_.size();
  if (n < 3) return;
  for (std::size_t i = 0; i < n; ++i) {
    const double left = bottom_[i == 0 ? 0 : i - 1];
    const double right = bottom_[i + 1 == n ? n - 1 : i + 1];
    bottomCopy_[i] = 0.25 * (2 * bottom_[i] + left + right);
  }
  const double k = std::min(1.0, 2.5 * dt);
  for (std::size_t i = 0; i < n; ++i) bottom_[i] += (bottomCopy_[i] - bottom_[i]) * k;
}

void SnowOverlay::throwDebris(double x, double y) {
  if (debris_.size() >= kMaxDebris) return;
  debris d;
  d.x = x;
  d.y = y;
  d.vx = 70 + U() * 170;
  d.vy = -(U() * 120) - 40;
  d.life = 0.4 + U() * 0.8;
  d.size = 1.5 + U() * 3.5;
  debris_.push_back(d);
}

void SnowOverlay::updateExcavator(double dt) {
  excavatorState& e = excavator_;
  const double W = screenSize_.X, H = screenSize_.Y;
  if (e.cooldown > 0) e.cooldown -= dt;
  if (e.active) {
    e.time += dt;
    e.x += 170 * dt;
    for (std::size_t i = 0; i < bottom_.size(); ++i) {
      // Columns are emptied up to 138 px from the sprite's left edge, which lies within the
      // bucket. The debris is thrown first because its starting height is read from the column.
      if (kColumnWidth * (i + 0.5) < e.x + 138 && bottom_[i] > 0) {
        if (U() < 20 * dt) throwDebris(kColumnWidth * (i + 0.5), H - bottom_[i]);
        bottom_[i] = 0;
      }
    }
    if (e.x > W + 10) {
      e.active = false;
      e.cooldown = 2.2;
      std::fill(bottom_.begin(), bottom_.end(), 0);
    }
    return;
  }
  if (e.cooldown > 0 || bottom_.empty()) return;
  double highest = 0, sum = 0;
  for (double h : bottom_) {
    highest = std::max(highest, h);
    sum += h;
  }
  // Both limits must be met, so neither a single high heap nor an even but thin layer starts a
  // run.
  if (highest >= 30 && sum / static_cast<double>(bottom_.size()) >= 18) {
    e.active = true;
    e.x = -156;
    e.time = 0;
  }
}

void SnowOverlay::updateDebris(double dt) {
  const double W = screenSize_.X, H = screenSize_.Y;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < debris_.size(); ++i) {
    debris d = debris_[i];
    d.life -= dt;
    if (d.life <= 0 || d.y > H + 10 || d.x > W + 20) continue;
    d.vy += 420 * dt;
    d.x += d.vx * dt;
    d.y += d.vy * dt;
    debris_[kept++] = d;
  }
  debris_.resize(kept);
}

// A column is swept if its centre is within 14 px of x and its surface is no lower than 10 px
// below the finger. With 20 px of snow on a 480 px screen the surface is at 460, so y must be at
// least 450.
void SnowOverlay::clearAt(double x, double y) {
  bool any = false;
  auto near = [&](double px, double py, double size) { return std::hypot(px - x, py - y) <= size / 2 + 10; };
  const auto flakes_before = flakes_.size();
  std::erase_if(flakes_, [&](const flake& f) { return near(f.x, f.y, f.size); });
  const auto debris_before = debris_.size();
  std::erase_if(debris_, [&](const debris& d) { return near(d.x, d.y, d.size); });
  any = flakes_.size() != flakes_before || debris_.size() != debris_before;
  const double H = screenSize_.Y;
  for (std::size_t k = 0; k < bottom_.size(); ++k) {
    if (bottom_[k] >= 0.5 && std::abs(kColumnWidth * (k + 0.5) - x) <= 14 && H - bottom_[k] <= y + 10) {
      bottom_[k] = 0;
      any = true;
    }
  }
  if (any) {
    touchX_ = x;
    touchY_ = y;
    // Measured in animation time, so the mark lasts longer on the clock when frames exceed the 0.1
    // s limit.
    touchVisibleUntil_ = time_ + 0.18;
  }
}

void SnowOverlay::ProcessInputEvent(g::SimpleInputEvent& e) {
  if (!enabled_.load()) return;
  if (e.Type == g::EventPress || e.Type == g::EventMove) {
    clearAt(e.X, e.Y);
  } else if (e.Type == g::EventRelease) {
    touchVisibleUntil_ = 0;
  }
}

void SnowOverlay::ReDraw(g::RenderContext& ctx) {
  if (!enabled_.load() || !ctx.HasBackend()) return;
  const double own = std::isnan(opacity_) ? 1 : opacity_;
  ctx.PushOpacity(own);
  // Takes the pushed opacity off again on every way out, including the early return just below.
  struct Pop {
    g::RenderContext& c;
    ~Pop() { c.PopOpacity(); }
  } pop{ctx};
  const double o = ctx.CurrentOpacity();
  if (o <= 0) return;
  const double H = screenSize_.Y;
  auto alpha = [o](double a) { return g::scaleAlpha(static_cast<std::uint8_t>(a), o); };
  for (std::size_t i = 0; i < bottom_.size(); ++i) {
    const double h = bottom_[i];
    if (h < 0.5) continue;
    const int top = Nearest(H - std::min(h, H)), base = Nearest(H);
    if (top >= base) continue;
    const int x = Nearest(kColumnWidth * static_cast<double>(i));
    Fill(ctx, x, top, 8, base - top, 235, 244, 252, alpha(232));
    Fill(ctx, x, top, 8, 1, 255, 255, 255, alpha(255));
  }
  drawExcavator(ctx);
  for (const flake& f : flakes_) {
    const int s = std::max(1, Nearest(f.size));
    if (s > 2) Fill(ctx, Nearest(f.x) - 1, Nearest(f.y) - 1, s + 2, s + 2, 220, 236, 250, alpha(f.alpha / 3));
    Fill(ctx, Nearest(f.x), Nearest(f.y), s, s, 255, 255, 255, alpha(f.alpha));
  }
  for (const debris& d : debris_) {
    const int s = std::max(1, Nearest(d.size));
    // Debris fades over its last third of a second: with 0.1 s left, alpha is 76.
    Fill(ctx, Nearest(d.x), Nearest(d.y), s, s, 245, 250, 255, alpha(std::trunc(255 * std::min(1.0, 3 * d.life))));
  }
  if (time_ < touchVisibleUntil_) {
    // A disc of radius 10 drawn as rows one pixel high. At a = 6, half is 8 and the row is 16 px
    // wide; the rows at -10 and 10 have no width and are skipped.
    for (int a = -10; a <= 10; ++a) {
      const double half = std::sqrt(std::max(100.0 - a * a, 0.0));
      if (half < 0.5) continue;
      Fill(ctx, Nearest(touchX_ - half), Nearest(touchY_ + a), Nearest(2 * half), 1, 255, 255, 255, alpha(70));
    }
  }
}

}  // namespace varnod::gui::widgets::snow
