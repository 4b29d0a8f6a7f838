/*
 * Turns the service's reply texts into model records by splitting on separators and converting
 * fields. Split and Lines cut the text, ParseField and ParseDecimal read the numbers, and each
 * public parser checks its field count before it indexes the pieces. ParseNets passes over lines
 * it cannot read, while the other list parsers fail on the first bad line. The functions keep no
 * state between calls, but the views Split returns point into its argument, which has to outlive
 * them.
 */
#include "server/modules/dravik_manager/api_client/parsers.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <type_traits>

#include "common/format.h"
#include "server/modules/dravik_manager/api_client/exchange.h"

namespace varnod::modules::dravik_manager {

namespace {

// Empty pieces are kept, so the count is always the separators plus one: "a##b" gives "a", "" and
// "b", and an empty text gives one empty piece. The field count checks below depend on this.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The trimmed, non-empty lines of a trimmed reply.
std::vector<std::string> Lines(std::string_view reply) {
  // Lines are copied into strings, so they stay valid after the reply text is gone.
  std::vector<std::string> out;
  for (std::string_view piece : Split(reply, '\n')) {
    std::string line = TrimSpace(piece);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// A whole decimal number of T: a sign only for signed types, nothing else around it.
// The error reads "parsing "<text>": invalid syntax" or "... value out of range".
template <typename T>
common::Result<T> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if constexpr (std::is_signed_v<T>) {
    // from_chars does not accept a leading "+", so it is removed here. "+-7" would then read as
    // -7, so it is emptied and fails as invalid syntax. Unsigned types skip this step, and
    // from_chars rejects either sign for them.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') digits = {};
    }
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 with end at the "x";
  // requiring end to be the end of the text rejects it.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return value;
  // An overlong number counts as out of range only if nothing follows its digits; with trailing
  // text it is a syntax error. The message quotes the original text, sign included.
  const bool range = ec == std::errc::result_out_of_range && end == digits.data() + digits.size();
  return common::Fail(common::Errorf(kDravikManagerError, "parsing %q: %s", text, range ? "value out of range" : "invalid syntax"));
}

// T comes from the field passed in, so the model's own type sets the accepted range and sign. The
// field is written only on success.
template <typename T>
common::Status ParseField(std::string_view text, const char* what, T& out) {
  auto value = ParseDecimal<T>(text);
  if (!value) return common::Fail(common::Errorf(kDravikManagerError, "parse %s: %w", what, value.error()));
  out = *value;
  return common::Ok();
}

// The whole reply must be this word; a "busy" line among others is ordinary text.
bool IsBusy(std::string_view trimmed) { return trimmed == "busy"; }

}  // namespace

common::Result<std::vector<std::string>> ParseTimezoneList(std::string_view reply) {
  const std::string text = TrimSpace(reply);
  // Checked before splitting, or "busy" would come back as a zone name.
  if (IsBusy(text)) return common::Fail(BusyError());
  return Lines(text);
}

namespace {

// One line of a scan, its trailing blanks cut.
common::Result<NetworkInfo> ParseNetLine(std::string_view line) {
  // The name is a neighbour's own text and may hold ";" or blanks of its own: the last
  // three fields are the band, the level and the flag, and the name is all before them,
  // kept as the system wrote it, since a join must name the network exactly so.
  std::string_view fields[3];
  std::string_view rest = line;
  // Fields are cut from the right. "Bob;s net;2.4G;-50;on" gives "on", "-50" and "2.4G" in turn
  // and leaves "Bob;s net" as the name. Fewer than three separators is a format error.
  for (int i = 2; i >= 0; --i) {
    const auto at = rest.rfind(';');
    if (at == std::string_view::npos) {
      return common::Fail(common::Errorf(kDravikManagerError, "invalid network info format: %q", TrimSpace(line)));
    }
    fields[i] = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  NetworkInfo net;
  // Read before the flag, so when both are bad the error names the level.
  RETURN_IF_ERROR(ParseField(TrimSpace(fields[1]), "signal level dBm", net.SignalLevelDBM));
  const std::string encryption = TrimSpace(fields[2]);
  if (encryption != "on" && encryption != "off") {
    return common::Fail(common::Errorf(kDravikManagerError, "invalid encryption value: %q", fields[2]));
  }
  net.ESSID = std::string(rest);
  net.FrequencyBand = TrimSpace(fields[0]);
  net.EncryptionEnabled = encryption == "on";
  return net;
}

}  // namespace

common::Result<std::vector<NetworkInfo>> ParseNets(std::string_view reply, std::vector<common::Error>* skipped) {
  const std::string text = TrimSpace(reply);
  if (IsBusy(text)) return common::Fail(BusyError());
  std::vector<NetworkInfo> out;
  std::optional<common::Error> first_error;
  // Splits the untrimmed reply: trimming it first would cut leading blanks that belong to the
  // first network's name. Only the busy test uses the trimmed text.
  for (std::string_view line : Split(reply, '\n')) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (TrimSpace(line).empty()) continue;
    auto net = ParseNetLine(line);
    if (net) {
      out.push_back(std::move(*net));
      continue;
    }
    // One neighbour's odd name (a line feed in it splits its line) must not hide every
    // other network in range.
    if (!first_error) first_error = net.error();
    if (skipped) skipped->push_back(net.error());
  }
  // A blank reply has no error and gives an empty list, which keeps "no networks" apart from
  // "nothing readable".
  if (out.empty() && first_error) return common::Fail(*first_error);
  return out;
}

common::Result<std::vector<HostIP>> ParseHostIPList(std::string_view reply) {
  std::vector<HostIP> out;
  for (const std::string& line : Lines(TrimSpace(reply))) {
    const auto fields = Split(line, '#');
    if (fields.size() != 3) return common::Fail(common::Errorf(kDravikManagerError, "invalid host ip format: %q", line));
    // Trimmed before the "/" split, so " fe80::1/64 " is accepted, while a blank right after the
    // slash still makes the prefix length fail.
    const std::string cidr = TrimSpace(fields[2]);
    const auto parts = Split(cidr, '/');
    if (parts.size() != 2) {
      return common::Fail(common::Errorf(kDravikManagerError, "invalid host ip cidr format: %q", fields[2]));
    }
    HostIP ip;
    RETURN_IF_ERROR(ParseField(parts[1], "prefix length", ip.PrefixLen));
    ip.Interface = TrimSpace(fields[0]);
    ip.Family = TrimSpace(fields[1]);
    ip.Address = TrimSpace(parts[0]);
    out.push_back(std::move(ip));
  }
  return out;
}

common::Result<std::vector<GatewayInfo>> ParseGatewayList(std::string_view reply) {
  std::vector<GatewayInfo> out;
  for (const std::string& line : Lines(TrimSpace(reply))) {
    const auto fields = Split(line, '#');
    if (fields.size() != 2) return common::Fail(common::Errorf(kDravikManagerError, "invalid gateway info format: %q", line));
    // Lines has cut blanks at the ends of the line, but those beside "#" stay in the fields.
    out.push_back(GatewayInfo{std::string(fields[0]), std::string(fields[1])});
  }
  return out;
}

common::Result<IPStatus> ParseIPStatus(std::string_view reply) {
  const std::string mode = TrimSpace(reply);
  if (mode != "static" && mode != "dhcp" && mode != "unknown") {
    // Quotes the reply untrimmed, unlike the download and header errors.
    return common::Fail(common::Errorf(kDravikManagerError, "invalid ip status format: %q", reply));
  }
  return IPStatus{mode};
}

common::Result<DownloadFWState> ParseDownloadFWState(std::string_view reply) {
  const std::string text = TrimSpace(reply);
  // The pieces point into text, so it must be a named local that lives until the last field is
  // read.
  const auto fields = Split(text, '#');
  if (fields.size() != 3) return common::Fail(common::Errorf(kDravikManagerError, "invalid download state format: %q", text));
  DownloadFWState state;
  // Kept as text and not compared with a set of words; the two numbers are not trimmed, so a blank
  // beside "#" makes them fail.
  state.Busy = std::string(fields[0]);
  RETURN_IF_ERROR(ParseField(fields[1], "downloaded bytes", state.Downloaded));
  RETURN_IF_ERROR(ParseField(fields[2], "full size bytes", state.FullSize));
  return state;
}

common::Result<HeaderData> ParseHeaderData(std::string_view reply) {
  const std::string text = TrimSpace(reply);
  const auto f = Split(text, '#');
  if (f.size() != 8) return common::Fail(common::Errorf(kDravikManagerError, "invalid header data format: %q", text));
  HeaderData h;
  // Fields are read in reply order and the first bad one ends the parse, so the error names the
  // leftmost fault.
  RETURN_IF_ERROR(ParseField(f[0], "signature", h.Signature));
  RETURN_IF_ERROR(ParseField(f[1], "s_layer_version", h.SLayerVersion));
  RETURN_IF_ERROR(ParseField(f[2], "flags", h.Flags));
  RETURN_IF_ERROR(ParseField(f[3], "hw", h.HW));
  RETURN_IF_ERROR(ParseField(f[4], "sw", h.SW));
  RETURN_IF_ERROR(ParseField(f[5], "date", h.Date));
  RETURN_IF_ERROR(ParseField(f[6], "size", h.Size));
  RETURN_IF_ERROR(ParseField(f[7], "crc16", h.CRC16));
  return h;
}

}  // namespace varnod::modules::dravik_manager
