// The clickable element: a filled rectangle with optionally rounded, anti-aliased corners
// and an outline, with one inner element laid exactly over it. A press that starts inside
// and a release within 100 px and 300 ms of it make a click. Rounded corners come from
// small textures rasterised once per (backend, radius, colour) and shared by every button
// through a reference-counted cache.
#pragma once

#include <functional>
#include <optional>

#include "gui/glimra/element.h"
#include "gui/glimra/supersample.h"

namespace varnod::gui::glimra {

struct ButtonBorder {
  std::int32_t Width = 0;
  Color Color_{};
};

class Button;
using OnClickEventDelegate = std::function<void(Button&)>;
using OnPressStartEventDelegate = std::function<void(Button&)>;
using OnPressEndEventDelegate = std::function<void(Button&)>;
using OnDisabledEventDelegate = std::function<void(bool disabled, Button&)>;

struct buttonBackgroundTextureKey {
  std::uintptr_t backendID = 0;
  std::int32_t radius = 0;
  Color color{};
  auto operator<=>(const buttonBackgroundTextureKey& o) const {
    return std::tie(backendID, radius, color.R, color.G, color.B, color.A) <=>
           std::tie(o.backendID, o.radius, o.color.R, o.color.G, o.color.B, o.color.A);
  }
  bool operator==(const buttonBackgroundTextureKey&) const = default;
};

inline constexpr double kClickMaxDistance = 100;
inline constexpr auto kClickMaxDuration = std::chrono::milliseconds(300);

class Button : public Element {
 public:
  Point2D Position;
  Point2D Size;
  std::optional<double> Opacity;
  double CornerRadius = 0;
  Color Color_{};
  std::optional<ButtonBorder> Border;
  ElementPtr Element_;
  OnClickEventDelegate OnClickEvent;
  OnPressStartEventDelegate OnPressStart;
  OnPressEndEventDelegate OnPressEnd;
  OnDisabledEventDelegate OnDisabled;
  bool Disabled = false;
  bool Passthrough = false;

  ~Button() override;

  void Free() override;
  ElementList GetChildren() override;
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;

  void SetBorder(std::optional<ButtonBorder> border);
  void SetOnPressStart(OnPressStartEventDelegate d) { OnPressStart = std::move(d); }
  void SetOnPressEnd(OnPressEndEventDelegate d) { OnPressEnd = std::move(d); }
  void SetOnDisabled(OnDisabledEventDelegate d) { OnDisabled = std::move(d); }
  void SetDisabled(bool disabled);
  void UpdateColors(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

  void setPressActive(bool active);
  bool PressActive() const { return pressActive_; }
  void finishPress(SimpleInputEvent& event, bool consume);
  // Finishes a press in progress for a release delivered elsewhere (it may click).
  void releaseActivePressForEvent(SimpleInputEvent& event) { finishPress(event, false); }

  // Give the textures back; the next draw takes them again.
  void destroyBackgroundTextures();
  void destroyBorderTexture();

  // The radius drawn for a w × h rectangle.
  int normalizedCornerRadius(int w, int h) const;

  const TexturePtr& BackgroundTexture() const { return backgroundTexture_; }
  const TexturePtr& BorderTexture() const { return borderTexture_; }

 private:
  void drawButtonRect(RenderContext& ctx, const SDL_Rect& r);
  common::Status ensureBackgroundTextures(RenderContext& ctx, int radius);
  common::Status ensureBorderTexture(RenderContext& ctx, int radius, Color color);

  bool pressActive_ = false;
  Point2D startPos_;
  common::Clock::TimePoint startTime_{};
  TexturePtr backgroundTexture_;
  buttonBackgroundTextureKey backgroundTextureKey_;
  bool hasBackgroundTextureKey_ = false;
  TexturePtr borderTexture_;
  buttonBackgroundTextureKey borderTextureKey_;
  bool hasBorderTextureKey_ = false;
};

// The shared rounded-texture cache.
common::Result<std::pair<TexturePtr, buttonBackgroundTextureKey>> acquireButtonBackgroundTexture(
    RenderContext& ctx, int radius, Color color);
void releaseButtonBackgroundTexture(const buttonBackgroundTextureKey& key, const TexturePtr& texture);
// The reference count of a key's entry; 0 without one.
int ButtonTextureRefCount(const buttonBackgroundTextureKey& key);

common::Result<TexturePtr> createRoundedTexture(RenderContext& ctx, int radius, Color color);
// The (2n + 1)-square picture of a rounded rectangle of radius n: four anti-aliased corners
// and one row and one column of the straight edges.
common::Result<NRGBA> createRoundedTemplateNRGBA(int radius, Color color);
common::Result<NRGBA> createRoundedCornerPatchNRGBA(int radius, Color color);
void fillRoundedCornerPatchNRGBA(NRGBA& canvas, Color color, double radius);
common::Status drawNineSliceRoundedTexture(RenderContext& ctx, const RenderTexture* texture, const SDL_Rect* dst,
                                           int radius);

}  // namespace varnod::gui::glimra
