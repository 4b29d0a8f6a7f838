// What the nozzle service's end-to-end test adds to the services printer world: the
// services module with its own catalogue on the world's printer, the tools' material
// profiles of the server mirrored into the test process, and the procedure's pages
// read and answered over the module's HTTP interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::nozzle_service {

namespace svc = varnod::modules::services;
using namespace std::chrono_literals;

// Gives every tool of a fresh world (which has none) a built-in material that the
// world's nozzle plants can reach, through the server's material-profiles module.
// The services module runs in the test process, whose material cache that module does
// not fill: each tool's profile is then read back from the module and put in the test
// process's cache, as the module does in the server's own process.
inline common::Status AssignAndMirrorToolMaterials(std::size_t tools) {
  const auto client = varnod::modules::material_profiles::CreateMaterialProfilesApiClient();
  const auto all = client.ListAllMaterials();
  if (!all) return common::Fail(all.error());
  std::string chosen;
  for (const auto& entry : *all) {
    if (!entry.IsFile) continue;
    const auto profile = client.GetProfile(entry.Path);
    if (profile && profile->profile.ExtruderTemp >= 150 && profile->profile.ExtruderTemp <= 250) {
      chosen = entry.Path;
      break;
    }
  }
  if (chosen.empty()) return common::Fail(common::Error("no built-in material between 150 and 250 °C"));
  for (std::size_t t = 0; t < tools; ++t) {
    const auto tool = static_cast<std::uint8_t>(t);
    RETURN_IF_ERROR(client.SetToolProfile(chosen, tool));
    const auto profile = client.GetToolProfile(tool);
    if (!profile) return common::Fail(profile.error());
    varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(tool, profile->profile);
  }
  return common::Ok();
}

// The world's printer with the services module of the catalogue on `printer`.
class NozzleWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::services::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    printer_ = e2e::services::ProbedType14();
    auto mirrored = AssignAndMirrorToolMaterials(printer_.GetAllTools().size());
    ASSERT_TRUE(mirrored) << mirrored.error().Message();
    svc::ServicesModuleOptions options;
    options.queue_name = e2e::services::kQueueName;
    module_ = std::make_shared<svc::ServicesModule>(std::move(options));
    varnod::env::Environment env;
    env.Printer = printer_;
    module_->Start(e2e::services::kServicesPort, env);
    client_.port = e2e::services::kServicesPort;
    ASSERT_TRUE(e2e::WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
  }
  void TearDown() override {
    module_.reset();
    world_.Stop();
    varnod::modules::material_profiles::cacher::MaterialCache().Clear();
  }

  // The index of the entry titled `title` in `group`, or -1.
  int IndexOf(const std::string& group, const std::string& title) {
    auto list = client_.ListAllServices();
    if (!list) return -1;
    for (const svc::ServiceDescription& d : list->groups[group]) {
      if (d.name == title) return d.index;
    }
    return -1;
  }
  // The first form after change id `after` for which `wanted` holds.
  svc::FullForm WaitPage(std::int64_t after, const std::function<bool(const svc::FullForm&)>& wanted,
                         std::chrono::seconds limit = 180s) {
    svc::FullForm got;
    const bool found = e2e::WaitFor(
        [&] {
          auto f = client_.GetFullForm();
          if (!f || f->id <= after || !wanted(*f)) return false;
          got = *f;
          return true;
        },
        limit);
    EXPECT_TRUE(found) << "no such page; the last: " << (client_.GetFullForm() ? client_.GetFullForm()->layout.subtitle : "none");
    return got;
  }
  // Presses `id` on `form` until the procedure leaves it (a press during a move that
  // ends on the same page is taken as the move's answer, and made again).
  void PressOn(const svc::FullForm& form, const std::string& id) {
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
          (void)client_.SendInteraction(id, static_cast<std::int32_t>(form.id));
          const auto now = client_.GetCurrentChangeId();
          return !now || *now != form.id;
        },
        60s))
        << "the procedure stayed on " << form.layout.subtitle;
  }

  e2e::services::PrinterWorld world_;
  std::shared_ptr<svc::ServicesModule> module_;
  svc::ServicesApiClient client_;
  varnod::hwdata::Printer printer_;
};

}  // namespace e2e::nozzle_service
