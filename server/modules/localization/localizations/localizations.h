// The two built-in locale records, complete from program start and never changed.
#pragma once

#include <memory>
#include <string_view>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"
#include "server/modules/localization/models/localization.h"

namespace varnod::modules::localization {

inline constexpr char kLocaleRU[] = "RU";
inline constexpr char kLocaleEN[] = "EN";

// The records are built once, on first use, by one thread; afterwards any thread may
// read them.
std::shared_ptr<const Localization> RU();
std::shared_ptr<const Localization> EN();
// The record of a locale code (exact, case included), or null.
std::shared_ptr<const Localization> FindLocale(std::string_view code);

// The error-text tables cover every id of the motion host's catalogue.
inline constexpr std::size_t kZeltorTextCount = zelto::extras::dravik3d::kCatalogueSize;

// The printf conversions of a format ("%d", "%.2f", ...), in order; "%%" and a '%' in
// running text ("1% different") are none.
std::vector<std::string> PrintfConversions(std::string_view format);
// Entry k: the printf conversions of catalogue format k, in order; ids whose format
// has none have no entry. Shared by both records.
ZeltorFormats BuildArgumentFormats();
// The text tables of one language, from the catalogue.
ZeltorTexts BuildZeltorTexts(bool russian);
// The Russian cause of catalogue id `id` (below kZeltorTextCount), without the lead-in
// of configuration errors; empty beyond the table.
std::string_view RussianCatalogueCause(std::size_t id);
// A catalogue format with its conversions (and bare "{}") turned into numbered
// placeholders "{0}", "{1}", ..., "%%" into "%", and its blank runs into one blank.
std::string CatalogueTemplate(std::string_view format);

// The fixed texts of each language (everything but the error tables).
Localization BaseEN();
Localization BaseRU();

}  // namespace varnod::modules::localization
