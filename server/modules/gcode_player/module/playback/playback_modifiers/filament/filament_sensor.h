// The filament sensors of the tools as the print's filament checks name them: every
// request goes through the filament-control helper, and the slip check sums the raw
// samples with its collector.
#pragma once

#include "server/modules/helpers/filament_control_helper/encoder_data_collector.h"
#include "server/modules/helpers/filament_control_helper/fc_helper.h"

namespace varnod::modules::gcode_player::playback::filament {

using filament_control_helper::EncoderData;
using filament_control_helper::EncoderDataCollector;
using filament_control_helper::EncoderSample;
using filament_control_helper::EncoderSamples;
using filament_control_helper::FcHelper;
using filament_control_helper::FilamentDataReader;
using filament_control_helper::kFcHelperError;
using filament_control_helper::RequestChannel;

}  // namespace varnod::modules::gcode_player::playback::filament
