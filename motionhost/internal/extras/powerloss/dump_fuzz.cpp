// The power-loss dump on any bytes from the board: the body of a "powerloss_dump"
// response decoded as the link decodes it, then turned into the reply of
// "powerloss/get_dump", which the printer program resumes a print from. The reply is
// either the ten-key record of a valid dump, holding what its 19 bytes say, or the
// three-key record of none; a body that does not decode is a query without a response.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "motionhost/internal/extras/powerloss/powerloss.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"

namespace {

using zelto::value::Value;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The board's response, as its data dictionary announces it.
const zelto::msgproto::MessageFormat& DumpFormat() {
  static const auto* format = [] {
    auto f = zelto::msgproto::MessageFormat::New({}, "powerloss_dump oid=%c valid=%c data=%*s");
    Check(f.has_value());
    return new std::shared_ptr<zelto::msgproto::MessageFormat>(*f);
  }();
  return **format;
}

std::int64_t Int(const Value& reply, const char* key) {
  const Value* v = reply.Find(key);
  Check(v != nullptr && v->IsInt());
  return v->AsInt();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelto::logging::SetLevel(std::numeric_limits<int>::max());
  (void)DumpFormat();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::extras::powerloss;
  const auto parsed = DumpFormat().Parse(std::span<const std::uint8_t>(data, size), 0);
  std::optional<zelto::msgproto::Params> response;
  if (parsed) response = parsed->params;
  const Value reply = DumpReply(response);
  Check(reply.IsMap());
  const Value* valid = reply.Find("valid");
  Check(valid != nullptr && valid->IsBool());
  Check(Int(reply, "address") == kFramAddress && Int(reply, "region_size") == kFramSize);
  if (!valid->AsBool()) {
    Check(reply.AsMap().size() == 3);
    return 0;
  }
  // Only a whole dump is valid, and its fields are the bytes' little-endian values.
  Check(reply.AsMap().size() == 10);
  Check(parsed.has_value());
  const auto& raw = parsed->params.at("data");
  Check(raw.IsBytes() && raw.ByteList().size() == kDumpSize);
  const auto& b = raw.ByteList();
  Check(Int(reply, "sequence") == (b[3] | b[4] << 8 | b[5] << 16 | static_cast<std::int64_t>(b[6]) << 24));
  Check(Int(reply, "line_number") == (b[11] | b[12] << 8));
  for (const char* key : {"reference", "current"}) {
    const std::int64_t adc = Int(reply, (std::string(key) + "_adc").c_str());
    Check(adc >= 0 && adc <= 0xFFFF);
    const Value* volts = reply.Find(std::string(key) + "_voltage");
    Check(volts != nullptr && volts->IsNumber() && std::isfinite(volts->AsNumber()));
  }
  return 0;
}
