// Shared fixture of the toolkit's tests: a recording backend in a render context, a fake
// toolkit clock, captured drawing-failure lines and the built-in fonts as text styles.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "gui/glimra/element.h"
#include "gui/glimra/fonts/fonts.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/glimra/text.h"

namespace varnod::gui::glimra {
using namespace std::chrono_literals;
}  // namespace varnod::gui::glimra

namespace varnod::gui::glimra::testutil {
using Px = std::array<std::uint8_t, 4>;

class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Advance(1000s);  // the zero time means "never" in several elements
    SetToolkitClock(&clock_);
    RecordingBackend::Options o;
    o.max_texture_size = 1024;
    o.output = {800, 480};
    backend_ = RecordingBackend::Create(o);
    ctx_.SetBackend(backend_);
    failures_ = std::make_shared<std::vector<std::string>>();
    auto sink = failures_;
    previous_ = SetDrawFailureSink([sink](std::string_view line) { sink->emplace_back(line); });
    // Background tasks (a widget's polling) log too, so the lines are taken under a lock.
    previousLog_ = SetGuiLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetDrawFailureSink(previous_);
    SetGuiLogSink(previousLog_);
    SetToolkitClock(nullptr);
  }

  // One frame of the elements into the recording backend.
  void Draw(const ElementList& elements, std::array<std::uint8_t, 4> clear = {0, 0, 0, 255}) {
    ASSERT_TRUE(ctx_.BeginFrame(800, 480));
    ctx_.ResetOpacity();
    ASSERT_TRUE(ctx_.SetDrawColor(clear[0], clear[1], clear[2], clear[3]));
    ASSERT_TRUE(ctx_.Clear());
    for (const auto& e : elements) {
      if (e) e->ReDraw(ctx_);
    }
    ctx_.Present();
  }
  void Draw(const ElementPtr& e) { Draw(ElementList{e}); }

  Px At(int x, int y) const { return backend_->Pixel(x, y); }

  static SimpleInputEvent Event(std::uint8_t type, double x, double y) {
    SimpleInputEvent e;
    e.Type = type;
    e.X = x;
    e.Y = y;
    return e;
  }

  static const TextPreset& Regular(int size = 20) {
    static std::map<int, TextPreset> presets;
    auto [it, inserted] = presets.try_emplace(size);
    if (inserted) {
      it->second.Name = "test";
      it->second.Font = fonts::RobotoRegular();
      it->second.SizePx = size;
    }
    return it->second;
  }

  common::FakeClock clock_;
  std::shared_ptr<RecordingBackend> backend_;
  RenderContext ctx_;
  std::shared_ptr<std::vector<std::string>> failures_;
  // The GUI log's lines so far, and whether one begins with `prefix`.
  std::vector<std::string> Log() const {
    std::lock_guard lock(logMu_);
    return log_;
  }
  bool Logged(std::string_view prefix) const {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The log as one text, a line each: what a failed check shows.
  std::string LogText() const {
    std::string text;
    for (const std::string& line : Log()) text += line + "\n";
    return text;
  }

  mutable std::mutex logMu_;
  std::vector<std::string> log_;
  LogSink previous_;
  LogSink previousLog_;
};

}  // namespace varnod::gui::glimra::testutil
