// The levelling test printer with the bed mesh object built from its configuration.
#pragma once

#include <memory>
#include <string>

#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::bed_mesh::testing {

class MeshFixture : public LevellingFixture {
 protected:
  // Builds "bed_mesh" from the configuration `text` and connects; the first error, or "".
  std::string Start(const std::string& text) {
    LoadConfig(text);
    auto bm = BedMesh::New(Section("bed_mesh"));
    if (!bm) return bm.error().Message();
    bm_ = *bm;
    EXPECT_TRUE(printer_->AddObject("bed_mesh", bm_));
    return Connect();
  }
  void TearDown() override {
    bm_.reset();
    LevellingFixture::TearDown();
  }

  std::shared_ptr<BedMesh> bm_;
};

}  // namespace zelto::bed_mesh::testing
