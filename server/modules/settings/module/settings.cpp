#include "server/modules/settings/module/settings.h"

#include <map>
#include <mutex>

namespace varnod::modules::settings {

namespace {

std::shared_mutex g_registry_mu;
std::map<std::string, registeredSettingsSetter, std::less<>>& Registry() {
  static auto* registry = new std::map<std::string, registeredSettingsSetter, std::less<>>();
  return *registry;
}

}  // namespace

void registerSetter(const std::string& id, registeredSettingsSetter record) {
  std::unique_lock lock(g_registry_mu);
  Registry()[id] = std::move(record);
}

std::optional<registeredSettingsSetter> lookupSetter(const std::string& id) {
  std::shared_lock lock(g_registry_mu);
  auto it = Registry().find(id);
  if (it == Registry().end()) return std::nullopt;
  return it->second;
}

std::string UnmetText(const Requirements& unmet) {
  std::string text = kUnmetHeader;
  for (const Requirement& r : unmet) text += "- " + r.Group + ":" + r.Name + "\n";
  return text;
}

}  // namespace varnod::modules::settings
