// What a client sends the services module, on any bytes: the bodies of "/start",
// "/start/by-id" and "/interact" and the messages of the form stream. A body is never
// refused, only read as empty; what a reader gives writes out and reads back the same;
// the stream's reader accepts exactly the messages the route would read as themselves.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "server/modules/services/models/models.h"

namespace services = varnod::modules::services;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename T, typename Reader>
void RoundTrip(const T& value, Reader read) {
  auto text = common::JsonMarshal(common::Json(value));
  Check(text.has_value());
  Check(read(*text) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const services::StartService start = services::ReadStartService(body);
  RoundTrip(start, services::ReadStartService);
  const services::StartServiceBySpecialID by_id = services::ReadStartServiceBySpecialID(body);
  RoundTrip(by_id, services::ReadStartServiceBySpecialID);
  const services::SendInteraction answer = services::ReadSendInteraction(body);
  RoundTrip(answer, services::ReadSendInteraction);

  const std::optional<services::SendInteraction> message = services::ReadStreamAnswer(body);
  if (message) {
    Check(*message == answer);
    RoundTrip(*message, [](std::string_view t) { return services::ReadStreamAnswer(t).value_or(services::SendInteraction{"x", -1}); });
  } else {
    Check(answer == services::SendInteraction{});  // what the stream refuses, the route reads as empty
  }
  return 0;
}
