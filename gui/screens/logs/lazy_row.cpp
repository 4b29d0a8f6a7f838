/*
 * Drawing a row runs its factory once. Position, size and opacity are kept in the row itself, so
 * values set earlier reach the contents when they are made, and later changes go to both.
 */
#include "gui/screens/logs/lazy_row.h"

namespace varnod::gui::screens {

namespace g = glimra;

const g::ElementPtr& LazyRow::Get() {
  if (!made_) {
    // Set before the factory's result is known, so a factory that gives null is not run again on
    // each draw, only after Free.
    made_ = true;
    Element_ = make_ ? make_() : nullptr;
    if (Element_) {
      Element_->SetPosition(position_);
      Element_->SetSize(size_);
      if (opacity_) Element_->SetOpacity(*opacity_);
    }
  }
  return Element_;
}

void LazyRow::Free() {
  if (Element_) Element_->Free();
  Element_.reset();
  made_ = false;
}

g::ElementList LazyRow::GetChildren() {
  if (!Element_) return {};
  return {Element_};
}

void LazyRow::ProcessInputEvent(g::SimpleInputEvent& event) {
  // Only a drawn row can be touched, and drawing made it.
  if (Element_) Element_->ProcessInputEvent(event);
}

void LazyRow::ReDraw(g::RenderContext& ctx) {
  if (const auto& e = Get()) e->ReDraw(ctx);
}

void LazyRow::SetOpacity(double opacity) {
  opacity_ = opacity;
  if (Element_) Element_->SetOpacity(opacity);
}

void LazyRow::SetPosition(Point2D p) {
  position_ = p;
  if (Element_) Element_->SetPosition(p);
}

void LazyRow::SetSize(Point2D s) {
  size_ = s;
  if (Element_) Element_->SetSize(s);
}

}  // namespace varnod::gui::screens
