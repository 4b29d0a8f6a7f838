// The LIS3DH section ("lis3dh", "lis3dh NAME"): the LIS2DW driver with the LIS3DH's
// identity, rate and scale. It serves the same API endpoint ("lis2dw/dump_lis2dw").
#pragma once

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::extras::lis3dh {

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::lis3dh
