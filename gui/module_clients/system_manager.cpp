#include "gui/module_clients/system_manager.h"

#include <charconv>

#include "common/format.h"

namespace varnod::gui::module_clients {
namespace {

namespace dm = modules::dravik_manager;

inline constexpr common::ErrorKind kSystemManagerReplyError{"system_manager_reply"};

common::Result<std::string> Get(const dm::DravikManagerApiClient& client, const char* item) {
  return client.exchange(common::Json{{"get", item}}, client.Timeout);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

common::Result<std::vector<HostIP>> ParseHostIPList(const std::string& reply) {
  std::vector<HostIP> out;
  const std::string text = dm::TrimSpace(reply);
  if (text.empty()) return out;
  for (const std::string& raw : Split(text, '\n')) {
    const std::string line = dm::TrimSpace(raw);
    if (line.empty()) continue;
    const auto fields = Split(line, '#');
    if (fields.size() != 3) {
      return common::Fail(common::Errorf(kSystemManagerReplyError, "invalid host ip format: %q", line));
    }
    const std::string cidr_field = dm::TrimSpace(fields[2]);
    const auto cidr = Split(cidr_field, '/');
    if (cidr.size() != 2) {
      return common::Fail(common::Errorf(kSystemManagerReplyError, "invalid host ip cidr format: %q", fields[2]));
    }
    int prefix = 0;
    const auto [end, ec] = std::from_chars(cidr[1].data(), cidr[1].data() + cidr[1].size(), prefix);
    if (ec != std::errc() || end != cidr[1].data() + cidr[1].size() || cidr[1].empty()) {
      const common::Error cause(kSystemManagerReplyError,
                                common::Sprintf("strconv.Atoi: parsing %q: invalid syntax", cidr[1]));
      return common::Fail(common::Errorf(kSystemManagerReplyError, "parse prefix length: %w", cause));
    }
    out.push_back(HostIP{dm::TrimSpace(fields[0]), dm::TrimSpace(fields[1]), dm::TrimSpace(cidr[0]), prefix});
  }
  return out;
}

common::Result<bool> GetWifiConnectionStatus(const dm::DravikManagerApiClient& client) {
  auto reply = Get(client, "wifi_conn_status");
  if (!reply) return common::Fail(reply.error());
  return *reply == "True";
}

common::Result<bool> GetLanConnectionStatus(const dm::DravikManagerApiClient& client) {
  auto reply = Get(client, "ip_list");
  if (!reply) return common::Fail(reply.error());
  const std::vector<HostIP> list = TRY(ParseHostIPList(*reply));
  for (const HostIP& ip : list) {
    if (ip.Family == "inet" && ip.Interface == "eth0") return true;
  }
  return false;
}

}  // namespace varnod::gui::module_clients
