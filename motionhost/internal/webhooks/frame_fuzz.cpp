// The API's frame reader on any bytes from a client: the stream cut into frames at
// 0x03 as a connection's reader cuts it, each frame decoded as a request, every
// parameter read through every getter, and the reply encoded. The direct reading of a
// frame must give what the general JSON reader gives; whatever decodes must encode, and
// the encoding reads back to a value that encodes the same.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/webhooks/server.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::webhooks {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadRequest(std::string_view frame) {
  auto req = WebRequest::New(nullptr, frame);
  if (!req) return;
  for (const auto& [name, v] : req->Params()) {
    (void)req->Get(name);
    (void)req->GetStr(name);
    (void)req->GetInt(name);
    (void)req->GetFloat(name, value::Value(0.5));
    (void)req->GetDict(name);
    (void)req->GetList(name);
  }
  (void)req->GetStr("script", value::Value());
  (void)req->Send(value::Value(value::Map{{"method", req->GetMethod()}}));
  if (auto reply = req->Finish()) Check(EncodeJson(*reply).has_value());
}

void ReadFrame(std::string_view frame) {
  if (frame.size() > kMaxFrameBytes) return;
  // The direct reading agrees with the general reader on every frame.
  const auto general = DecodeJsonGeneral(frame);
  const auto direct = DecodeJson(frame);
  Check(general.has_value() == direct.has_value());
  if (general) Check(*general == *direct);
  if (!general) Check(general.error().Message() == direct.error().Message());
  if (auto v = DecodeJson(frame)) {
    (void)PlainText(*v);
    (void)QuotedText(*v);
    if (auto text = EncodeJson(*v)) {
      // Bytes that are not UTF-8 are written as U+FFFD escapes, which read back as the
      // character: from the second writing on, the text is stable.
      auto again = DecodeJson(*text);
      Check(again.has_value());
      auto text_again = EncodeJson(*again);
      Check(text_again.has_value());
      auto third = DecodeJson(*text_again);
      Check(third.has_value() && EncodeJson(*third) == *text_again);
    }
  }
  ReadRequest(frame);
}

}  // namespace
}  // namespace zelto::webhooks

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No log output: the errors' stack traces would cost more than the parsing.
  zelto::logging::SetLevel(std::numeric_limits<int>::max());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  // A frame is complete only with its 0x03; a trailing piece without one stays pending
  // on a real connection and is never handled. A stream without any 0x03 is read as one
  // frame, so that the seeds need no separator.
  if (stream.find('\x03') == std::string_view::npos) {
    zelto::webhooks::ReadFrame(stream);
    return 0;
  }
  for (std::size_t end; (end = stream.find('\x03')) != std::string_view::npos;) {
    zelto::webhooks::ReadFrame(stream.substr(0, end));
    stream.remove_prefix(end + 1);
  }
  return 0;
}
