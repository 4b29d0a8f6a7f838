/*
 * Builds the two language records together on the first request for either and keeps them for the
 * rest of the run, so repeated lookups share the same objects.
 */
#include "server/modules/localization/localizations/localizations.h"

namespace varnod::modules::localization {

namespace {

struct Tables {
  std::shared_ptr<const Localization> ru, en;
};

// Built in the order the records depend on: the formats, then each language's texts.
const Tables& Built() {
  static const Tables tables = [] {
    const ZeltorFormats formats = BuildArgumentFormats();
    auto en = std::make_shared<Localization>(BaseEN());
    en->Logger.Zeltor = BuildZeltorTexts(false);
    en->Logger.ZeltorArgumentFormats = formats;
    auto ru = std::make_shared<Localization>(BaseRU());
    ru->Logger.Zeltor = BuildZeltorTexts(true);
    ru->Logger.ZeltorArgumentFormats = formats;
    // Order must match the fields of Tables: both have one type, so a swap would compile. From
    // here the records are reachable only as const.
    return Tables{std::move(ru), std::move(en)};
  }();
  return tables;
}

}  // namespace

std::shared_ptr<const Localization> RU() { return Built().ru; }
std::shared_ptr<const Localization> EN() { return Built().en; }

std::shared_ptr<const Localization> FindLocale(std::string_view code) {
  if (code == kLocaleRU) return RU();
  if (code == kLocaleEN) return EN();
  // Callers must check for null: "en" matches neither code.
  return nullptr;
}

}  // namespace varnod::modules::localization
