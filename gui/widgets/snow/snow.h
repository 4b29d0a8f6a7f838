// The snow overlay, switched on by a setting: flakes fall over the whole interface with a
// sway, some rest on the top edge of a button of the current screen or steer around one,
// the rest build a bank along the bottom edge, which a small excavator clears when it is
// high enough. A finger sweeps flakes and the bank away around it. The overlay never
// consumes a touch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::widgets::snow {

// The buttons of the current screen that flakes may rest on or steer around.
using ButtonProvider = std::function<std::vector<std::shared_ptr<glimra::Button>>()>;

enum flakeMode : std::uint8_t { FlakeFalling = 0, FlakeResting = 1, FlakeSteering = 2 };

struct flake {
  double x = 0, y = 0;    // top-left corner
  double vx = 0, vy = 0;  // px/s
  double size = 0;
  std::uint8_t alpha = 0;
  double phase = 0;
  flakeMode mode = FlakeFalling;
  const glimra::Button* target = nullptr;
  double targetOffset = 0;
  double avoidSide = 0;
  bool stuck = false;
  double stickTime = 0;
};

struct debris {
  double x = 0, y = 0, vx = 0, vy = 0, life = 0, size = 0;
};

struct excavatorState {
  bool active = false;
  double x = 0;
  double cooldown = 0;
  double time = 0;
};

inline constexpr std::size_t kMaxFlakes = 300;
inline constexpr std::size_t kMaxDebris = 80;
inline constexpr double kColumnWidth = 8;

class SnowOverlay : public glimra::Element {
 public:
  explicit SnowOverlay(glimra::Point2D screen, ButtonProvider buttons = nullptr);
  ~SnowOverlay() override;

  void SetEnabled(bool on) { enabled_.store(on); }
  bool Enabled() const { return enabled_.load(); }
  void SetButtonProvider(ButtonProvider p) { buttons_ = std::move(p); }
  void Update(double dt, glimra::Point2D screen);

  void Free() override;
  glimra::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return opacity_; }
  glimra::Point2D GetPosition() const override { return position_; }
  glimra::Point2D GetSize() const override { return size_; }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override { position_ = p; }
  void SetSize(glimra::Point2D s) override;

  // State, for tests.
  const std::vector<flake>& Flakes() const { return flakes_; }
  std::vector<flake>& MutableFlakes() { return flakes_; }
  const std::vector<debris>& Debris() const { return debris_; }
  std::vector<double>& Bottom() { return bottom_; }
  const excavatorState& Excavator() const { return excavator_; }
  excavatorState& MutableExcavator() { return excavator_; }
  double Time() const { return time_; }
  double SpawnAccum() const { return spawnAccum_; }
  bool TouchBallShown() const { return time_ < touchVisibleUntil_; }
  bool ExcavatorTextureFailed() const { return excavatorTextureFailed_; }

  // The steps of a frame.
  void resize(glimra::Point2D screen);
  void reset();
  void clearAt(double x, double y);

 private:
  struct ButtonBox {
    const glimra::Button* button = nullptr;
    bool counts = false;
    double left = 0, top = 0, w = 0, h = 0, right = 0, bottom = 0, centre = 0;
  };
  static ButtonBox boxOf(const std::shared_ptr<glimra::Button>& b);
  const ButtonBox* find(const std::vector<ButtonBox>& boxes, const glimra::Button* b) const;
  const ButtonBox* pickButton(const std::vector<ButtonBox>& boxes, double x, bool resting);
  bool hasRoom(const ButtonBox& b) const;
  void spawn(double dt, const std::vector<ButtonBox>& boxes);
  void newFlake(const std::vector<ButtonBox>& boxes);
  void updateFlakes(double dt, const std::vector<ButtonBox>& boxes);
  void deposit(double x);
  void smoothBottom(double dt);
  void updateExcavator(double dt);
  void throwDebris(double x, double y);
  void updateDebris(double dt);
  int columnAt(double x) const;

  // The excavator's picture (excavator.cpp).
  void drawExcavator(glimra::RenderContext& ctx);
  bool ensureExcavatorTexture(glimra::RenderContext& ctx);
  void drawExcavatorFallback(glimra::RenderContext& ctx, double x, double y);
  void destroyExcavatorTexture();

  glimra::Point2D position_;
  glimra::Point2D size_;
  double opacity_ = 1;
  std::atomic<bool> enabled_{false};
  bool wasEnabled_ = false;
  glimra::Point2D screenSize_;
  ButtonProvider buttons_;
  std::vector<ButtonBox> boxes_;
  std::vector<flake> flakes_;
  std::vector<debris> debris_;
  std::vector<double> bottom_;
  std::vector<double> bottomCopy_;
  double spawnAccum_ = 0;
  double time_ = 0;
  excavatorState excavator_;
  glimra::TexturePtr excavatorTexture_;
  std::uintptr_t excavatorTextureBackend_ = 0;
  bool excavatorTextureFailed_ = false;
  double touchX_ = 0, touchY_ = 0;
  double touchVisibleUntil_ = 0;
};

// The 148 x 84 excavator, painted once per process.
const image_utils::NRGBA& buildExcavatorSprite();
// A texture of a straight-alpha picture for the context's backend.
common::Result<glimra::TexturePtr> createTextureFromNRGBA(glimra::RenderContext* ctx, const image_utils::NRGBA* img);

}  // namespace varnod::gui::widgets::snow
