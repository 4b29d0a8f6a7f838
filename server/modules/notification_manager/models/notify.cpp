#include "server/modules/notification_manager/models/notify.h"

#include <stdexcept>

namespace varnod::modules::notification_manager {

namespace {

void Text(const common::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(key);
  out = it->get<std::string>();
}

}  // namespace

void to_json(common::Json& j, const ResolveOption& v) { j = common::Json{{"title", v.Title}, {"action", v.Action}}; }

void from_json(const common::Json& j, ResolveOption& v) {
  if (!j.is_object()) throw std::invalid_argument("resolve option");
  Text(j, "title", v.Title);
  Text(j, "action", v.Action);
}

void to_json(common::Json& j, const Notify& v) {
  j = common::Json{{"id", v.Id},
                   {"title", v.Title},
                   {"sub_title", v.SubTitle},
                   {"description", v.Description},
                   {"led_fx", v.LedFX},
                   {"resolve_options", nullptr}};
  if (v.ResolveOptions) {
    j["resolve_options"] = common::Json::array();
    for (const auto& o : *v.ResolveOptions) j["resolve_options"].push_back(o);
  }
}

void from_json(const common::Json& j, Notify& v) {
  if (!j.is_object()) throw std::invalid_argument("notification");
  Text(j, "id", v.Id);
  Text(j, "title", v.Title);
  Text(j, "sub_title", v.SubTitle);
  Text(j, "description", v.Description);
  if (auto it = j.find("led_fx"); it != j.end() && !it->is_null()) it->get_to(v.LedFX);
  if (auto it = j.find("resolve_options"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("resolve_options");
    std::vector<ResolveOption> options;
    for (const auto& o : *it) options.push_back(o.get<ResolveOption>());
    v.ResolveOptions = std::move(options);
  }
}

}  // namespace varnod::modules::notification_manager
