/*
 * Keeps one immutable record behind a mutex-guarded shared pointer; an update compares the
 * server's language code with it and swaps in a whole new record when they differ.
 */
#include "gui/shared_localization/shared_localization.h"

#include "gui/log/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/localization/api_client/localization_client.h"

namespace varnod::gui::shared_localization {

inline constexpr char kLocalizationModule[] = "localization";

Record Localization::GetLocalization() const {
  std::lock_guard lock(l);
  // Copied while the lock is held, so a later update cannot change what the caller got.
  return current ? *current : Record{};
}

bool Localization::Loaded() const {
  std::lock_guard lock(l);
  return current != nullptr;
}

void Localization::UpdateLocalization() {
  const modules::localization::LocalizationApiClient client{modframe::ResolveModule(kLocalizationModule)};
  auto code = client.GetLocaleCode();
  if (!code) {
    GUI_LOGF("unable to fetch locale name %v", code.error());
    return;
  }
  {
    // The lock covers just the comparison and is dropped before the next request, so readers do
    // not wait on the network.
    std::lock_guard lock(l);
    if (current && current->LocaleName == *code) return;
  }
  auto record = client.GetLocale();
  if (!record) {
    GUI_LOGF("unable to fetch locale name %v", record.error());
    return;
  }
  auto fresh = std::make_shared<const Record>(std::move(*record));
  std::lock_guard lock(l);
  current = std::move(fresh);
}

}  // namespace varnod::gui::shared_localization
