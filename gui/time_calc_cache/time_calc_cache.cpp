/*
 * Joins the inputs of a time estimate into one text and hashes it. Build looks at the checksum
 * first, then has small helpers fetch the reading, the storage signature and, for MRDQ jobs, the
 * per-tool values through module clients made for that call. An error in a step ends the build and
 * comes back as kCacheKeyError with a phrase naming the step. The order of the parts belongs to
 * the key, so changing it gives new keys for unchanged input.
 */
#include "gui/time_calc_cache/time_calc_cache.h"

#include <openssl/sha.h>

#include <algorithm>

#include "common/format.h"
#include "common/json.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::gui::time_calc_cache {
namespace {

namespace material = modules::material_profiles;
namespace speed = modules::speed_profiles;

// The nine material values that change how long a job takes.
struct materialTimeParameters {
  // readMrdqTimeParameters fills these members by position, so a new order here needs the same
  // order there; two swapped doubles would still compile.
  std::int32_t min_layer_time = 0;
  double flow_multiplier = 0;
  double retraction_length = 0;
  double unretraction_length = 0;
  std::int32_t retraction_speed = 0;
  double z_hop_mm = 0;
  double filament_push_on_clear_length = 0;
  double filament_return_length = 0;
  double bridge_speed = 0;
  JSON_RECORD(materialTimeParameters, min_layer_time, flow_multiplier, retraction_length, unretraction_length,
              retraction_speed, z_hop_mm, filament_push_on_clear_length, filament_return_length, bridge_speed)
};

// One tool's share of the key: the speed profile goes in whole, the material profile cut down to
// its time values.
struct toolTimeParameters {
  int tool_id = 0;
  speed::SpeedProfile speed_profile;
  materialTimeParameters material_params;
  JSON_RECORD(toolTimeParameters, tool_id, speed_profile, material_params)
};

// A given reading is returned at once and the player is not asked. Otherwise the live playback
// status supplies it, and an empty reading_id there is passed on without an error.
common::Result<std::string> resolveReadingID(const std::string& reading) {
  if (!reading.empty()) return reading;
  modules::gcode_player::GCodePlayerApiClient player;
  player.Resolve();
  auto status = player.GetStatus();
  if (!status) return common::Fail(common::Errorf(kCacheKeyError, "read playback status: %w", status.error()));
  return status->reading_id;
}

common::Result<std::string> readEssentialValuesSignature() {
  const auto client = modules::storage_access::CreateStorageAccessApiClient();
  auto store = client.GetClonedStorage();
  if (!store) return common::Fail(common::Errorf(kCacheKeyError, "read storage dump: %w", store.error()));
  return (*store)->GetEssentialValuesSignature();
}

// Collects one record per tool. A single failed profile read fails the whole list, since a key
// built from some of the tools could match a different setup.
common::Result<std::vector<toolTimeParameters>> readMrdqTimeParameters() {
  modules::hw_interaction::HwInteractionApiClient hw;
  hw.Resolve();
  auto tools = hw.GetTools();
  if (!tools) return common::Fail(common::Errorf(kCacheKeyError, "read printer tools: %w", tools.error()));
  if (tools->empty()) return common::Fail(kCacheKeyError, "printer has no tools");
  // Sorting makes the tool lists 1, 0 and 0, 1 give the same text and so the same key.
  std::sort(tools->begin(), tools->end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  const material::MaterialProfilesApiClient materials{modframe::ResolveModule(material::kName)};
  const speed::SpeedProfilesApiClient speeds{modframe::ResolveModule(speed::kName)};
  std::vector<toolTimeParameters> out;
  for (const auto& tool : *tools) {
    // The profile clients are given an 8-bit id. Without this check the cast would turn 256 into 0
    // and read another tool's profiles.
    if (tool.Id < 0 || tool.Id > 255) {
      return common::Fail(common::Errorf(kCacheKeyError, "printer tool id %d is out of range", tool.Id));
    }
    const auto id = static_cast<std::uint8_t>(tool.Id);
    auto sp = speeds.GetToolProfile(id);
    if (!sp) {
      return common::Fail(common::Errorf(kCacheKeyError, "read speed profile for tool %d: %w", tool.Id, sp.error()));
    }
    auto mp = materials.GetToolProfile(id);
    if (!mp) {
      return common::Fail(
          common::Errorf(kCacheKeyError, "read material profile for tool %d: %w", tool.Id, mp.error()));
    }
    const material::Profile& p = mp->profile;
    out.push_back(toolTimeParameters{
        tool.Id, sp->speed_profile_any,
        materialTimeParameters{p.MinLayerTime, p.FlowMultiplier, p.RetractionLength, p.UnretractionLength,
                               p.RetractionSpeed, p.ZHopMm, p.FilamentPushOnClearLength, p.FilamentReturnLength,
                               p.BridgeSpeed}});
  }
  return out;
}

// The 32 digest bytes give 64 digits, high half first: 0xaf becomes "a", then "f".
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

common::Result<std::string> Build(const CacheKeyInput& in) {
  // Comes before the first module request, so a job without a checksum fails without any traffic.
  if (in.Metadata.checksum.empty()) return common::Fail(kCacheKeyError, "metadata checksum is empty");
  // A NaN factor also becomes 1, because its comparison with 0 is false.
  const double factor = in.SpeedFactor > 0 ? in.SpeedFactor : 1;
  const std::string reading = TRY(resolveReadingID(in.ReadingID));
  const std::string signature = TRY(readEssentialValuesSignature());
  auto metadata = common::JsonMarshal(common::Json(in.Metadata));
  if (!metadata) return common::Fail(common::Errorf(kCacheKeyError, "marshal metadata: %w", metadata.error()));
  // The line breaks keep the parts apart; without them, characters could move from one part to the
  // next and still give the same text.
  std::string text = reading + "\n" + *metadata + "\n" + signature + "\n" + common::Sprintf("%v", factor);
  // Other jobs skip this step, so a failing profile read cannot stop them.
  if (in.IsMrdq) {
    const auto params = TRY(readMrdqTimeParameters());
    auto list = common::JsonMarshal(common::Json(params));
    if (!list) {
      return common::Fail(common::Errorf(kCacheKeyError, "marshal MRDQ time parameters: %w", list.error()));
    }
    text += "\n" + *list;
  }
  return Sha256Hex(text);
}

}  // namespace varnod::gui::time_calc_cache
