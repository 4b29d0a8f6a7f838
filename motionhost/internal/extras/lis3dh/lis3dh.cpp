#include "motionhost/internal/extras/lis3dh/lis3dh.h"

#include "motionhost/internal/extras/lis2dw/lis2dw.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::lis3dh {

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(lis2dw::LIS2DW::New(config, lis2dw::kLIS3DH)));
}

void Register() { printer::RegisterModule("lis3dh", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::lis3dh
