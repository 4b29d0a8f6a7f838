// Small commands of the link: status (the identity block), printer name, search start
// and stop, free space and a page of the event log.
#include <chrono>
#include <cstdio>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

namespace {

using protocol::Bytes;
using protocol::ByteView;

constexpr std::uint16_t kDefaultEventLimit = 50;
constexpr std::uint16_t kMaxEventLimit = 100;
constexpr char kEventLogTooShort[] = "event log request too short";

}  // namespace

// Seconds since 1970 of an RFC 3339 time ("2024-12-31T23:59:58Z", "...+03:00", fractions
// allowed); nothing for a text that is not one or for the zero time of year 1.
std::optional<std::int64_t> parseSessionStart(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  if (y <= 1) return std::nullopt;
  std::string_view rest(text.c_str() + used);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (rest[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (rest != "Z" && rest != "z") {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

// The event's time in whole seconds since 1970: 0 without a session start or before
// 1970, 4294967295 beyond 32 bits.
std::uint32_t eventLogTimestamp(const std::optional<std::int64_t>& sessionStart, std::int64_t eventOffsetNs) {
  if (!sessionStart) return 0;
  // Floor division, so an instant just before 1970 does not round up to 0 seconds.
  std::int64_t offsetSeconds = eventOffsetNs / 1'000'000'000;
  if (eventOffsetNs % 1'000'000'000 < 0) --offsetSeconds;
  const std::int64_t t = *sessionStart + offsetSeconds;
  if (t < 0) return 0;
  if (t > 4294967295LL) return 4294967295U;
  return static_cast<std::uint32_t>(t);
}

Bytes makeGetEventLogResponse(const protocol::PacketHeader& header, protocol::ResultCode code, std::uint32_t total,
                              std::uint32_t offset, const std::vector<logger::LoggerEvent>& events,
                              const std::optional<std::int64_t>& sessionStart) {
  Bytes payload;
  payload.reserve(16 + 16 * events.size());
  protocol::appendU32(payload, static_cast<std::uint32_t>(code));
  protocol::appendU32(payload, total);
  protocol::appendU32(payload, offset);
  protocol::appendU16(payload, static_cast<std::uint16_t>(events.size()));
  protocol::appendU16(payload, 0);
  for (const logger::LoggerEvent& e : events) {
    protocol::appendU64(payload, e.id);
    protocol::appendU32(payload, eventLogTimestamp(sessionStart, e.timestamp));
    protocol::appendU32(payload, e.code);
  }
  return protocol::makePacket(header.Protocol, static_cast<std::uint16_t>(protocol::Command::kGetEventLog), 0, payload);
}

Bytes MeridanConnect::makePrinterStatusResponse(std::uint8_t first, std::uint8_t second) {
  return identityReply(env, {first, second}, 0);
}

common::Result<Bytes> MeridanConnect::handleGetPrinterStatus(ByteView packet) {
  TRY(protocol::parseHeader(packet));
  return makePrinterStatusResponse(packet[0], packet[1]);
}

common::Result<Bytes> MeridanConnect::handleChangeName(ByteView packet) {
  const protocol::ParsedPacket p = TRY(protocol::parsePacket(packet));
  const protocol::ChangeNameRequest request{p.header, protocol::fixedString(p.payload, 0, protocol::kChangeNameSize)};
  log.Request("ChangeName", request, packet);
  Bytes reply = protocol::makePacket(p.header.Protocol, p.header.Command, p.header.Subcommand, {});
  RETURN_IF_ERROR(storage::SharedStorage().SetMerconnName(request.Name));
  return reply;
}

common::Result<Bytes> MeridanConnect::handleSearchStart(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("SearchStart", protocol::EmptyRequest{h}, packet);
  return protocol::makePacket(h.Protocol, h.Command, h.Subcommand, {});
}

common::Result<Bytes> MeridanConnect::handleSearchStop(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("SearchStop", protocol::EmptyRequest{h}, packet);
  return protocol::makePacket(h.Protocol, h.Command, h.Subcommand, {});
}

common::Result<Bytes> MeridanConnect::handleGetFreeSpaceOnUSBDrive(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetFreeSpaceOnUSBDrive", protocol::EmptyRequest{h}, packet);
  Bytes payload;
  protocol::appendU32(payload, 0);
  protocol::appendU32(payload, 2);
  return protocol::makePacket(h.Protocol, h.Command, 0, payload);
}

common::Result<Bytes> MeridanConnect::handleGetEventLog(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  if (packet.size() < 16) return common::Fail(protocol::kProtocolError, kEventLogTooShort);
  const std::uint32_t offset = protocol::readU32(packet, 8);
  const std::uint16_t received = protocol::readU16(packet, 12);
  log.Printf("GetEventLog request: offset=%d limit=%d", offset, received);
  const std::uint16_t limit = received == 0 ? kDefaultEventLimit : received;
  auto fail = [&](protocol::ResultCode code) { return makeGetEventLogResponse(h, code, 0, 0, {}, std::nullopt); };
  if (limit > kMaxEventLimit || offset > 0x7fffffffU) return fail(protocol::ResultCode::kBadArgument);

  const logger::LoggerApiClient client = loggerClient.get();
  auto sessions = client.GetSessions();
  if (!sessions) {
    log.Printf("cannot get logger sessions: %v", sessions.error());
    return fail(protocol::ResultCode::kOperationFailed);
  }
  if (sessions->sessions.empty()) {
    log.Printf("logger has no sessions");
    return fail(protocol::ResultCode::kNoSession);
  }
  const logger::LoggerSession& session = sessions->sessions.back();
  auto events = client.GetSessionEventsPage(session.id, offset, limit);
  if (!events) {
    log.Printf("cannot read the event log: %v", events.error());
    return fail(protocol::ResultCode::kOperationFailed);
  }
  return makeGetEventLogResponse(h, protocol::ResultCode::kDone, static_cast<std::uint32_t>(events->total), offset,
                                 events->events, parseSessionStart(session.timestamp));
}

}  // namespace varnod::modules::meridan_connect
