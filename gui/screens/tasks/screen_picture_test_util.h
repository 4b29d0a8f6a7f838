// The task screens' pictures: the whole window drawn as the toolkit draws it, kept as a
// PNG in the test's output folder for a look, and its pixels for the test's checks.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "gui/glimra/element.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/redraw.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::screens::screentest {

// Writes "<name>.png" under the output folder.
inline void SavePicture(const image_utils::NRGBA& img, const std::string& name) {
  auto png = image_utils::EncodePNG(img);
  EXPECT_TRUE(png);
  if (!png) return;
  const auto out = std::filesystem::path(OUTPUT_DIR) / "gui_screenshots";
  std::filesystem::create_directories(out);
  std::ofstream(out / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// Draws the window into `backend` and keeps the picture as "<name>.png".
inline image_utils::NRGBA KeepPicture(glimra::Glimra& glim, const std::shared_ptr<glimra::RecordingBackend>& backend,
                                      const std::string& name) {
  glim.Context().SetBackend(backend);
  glimra::RequestRedraw();
  EXPECT_TRUE(glim.RunFrameAfterInput(800, 480, 0.016));
  image_utils::NRGBA img(800, 480);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 800; ++x) {
      const auto px = backend->Pixel(x, y);
      std::copy(px.begin(), px.end(), img.At(x, y));
    }
  }
  SavePicture(img, name);
  return img;
}

// The pixels of `e`'s box in the picture that differ from the box's most common colour
// by more than `apart` in a channel: the ink of a text on its plain background.
inline int InkIn(const image_utils::NRGBA& img, const glimra::ElementPtr& e, int apart = 60) {
  if (!e) return 0;
  const auto p = e->GetPosition();
  const auto s = e->GetSize();
  const int x0 = std::max(0, static_cast<int>(p.X)), y0 = std::max(0, static_cast<int>(p.Y));
  const int x1 = std::min(img.width, static_cast<int>(p.X + s.X)), y1 = std::min(img.height, static_cast<int>(p.Y + s.Y));
  if (x0 >= x1 || y0 >= y1) return 0;
  std::map<std::array<std::uint8_t, 3>, int> counts;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* px = const_cast<image_utils::NRGBA&>(img).At(x, y);
      ++counts[{px[0], px[1], px[2]}];
    }
  }
  const auto bg = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  int ink = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* px = const_cast<image_utils::NRGBA&>(img).At(x, y);
      for (int k = 0; k < 3; ++k) {
        if (std::abs(px[k] - bg[k]) > apart) {
          ++ink;
          break;
        }
      }
    }
  }
  return ink;
}

}  // namespace varnod::gui::screens::screentest
