#include "server/modules/localization/localizations/localizations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace varnod::modules::localization {
namespace {

// The numbers of the "{n}" placeholders of a text.
std::vector<int> Numbered(const std::string& text) {
  std::vector<int> out;
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 1 && end < text.size() && text[end] == '}') out.push_back(std::stoi(text.substr(at + 1, end - at - 1)));
  }
  return out;
}

TEST(LocaleTables, BothLanguagesCoverTheSameCatalogueIds) {
  for (const auto& record : {RU(), EN()}) {
    const auto& z = record->Logger.Zeltor;
    ASSERT_EQ(z.size(), kZeltorTextCount) << record->LocaleName;
    EXPECT_EQ(z.begin()->first, 0);
    // Every catalogue entry, the last included: a missing one would show the unknown
    // error's text where the printer program knows the cause.
    EXPECT_EQ(kZeltorTextCount, zelto::extras::dravik3d::Catalogue().size());
    EXPECT_EQ(z.rbegin()->first, kZeltorTextCount - 1);
    for (const auto& [id, texts] : z) {
      EXPECT_FALSE(texts.Title.empty()) << id;
      EXPECT_FALSE(texts.Cause.empty()) << id;
      EXPECT_FALSE(texts.Description.empty()) << id;
    }
  }
  EXPECT_EQ(RU()->Logger.ZeltorArgumentFormats, EN()->Logger.ZeltorArgumentFormats);
}

TEST(LocaleTables, ArgumentFormatsFollowTheCatalogue) {
  const auto& f = EN()->Logger.ZeltorArgumentFormats;
  EXPECT_EQ(f.size(), 387u);
  EXPECT_EQ(f.rbegin()->first, 866);
  EXPECT_EQ(f.at(848), (std::vector<std::string>{"%d", "%d", "%.2f", "%s"}));
  EXPECT_EQ(f.at(853), (std::vector<std::string>{"%0.6f", "%0.6f"}));
  EXPECT_EQ(f.at(1), (std::vector<std::string>{"%i", "%i", "%s", "%f"}));
  EXPECT_EQ(f.at(17), (std::vector<std::string>{"%s", "%.3f", "%.3f", "%.3f", "%.3f"}));
  EXPECT_EQ(f.at(250), (std::vector<std::string>{"%x", "%x"}));
  EXPECT_EQ(f.at(836), (std::vector<std::string>{"%.0f"}));
  EXPECT_EQ(f.at(834).size(), 6u);
  // Brace formats, texts without conversions, and "1% different" in running text.
  for (int id : {121, 377, 629, 703, 718, 843, 868}) EXPECT_FALSE(f.contains(static_cast<std::uint16_t>(id))) << id;
}

// Every numbered placeholder of a cause must have an argument the motion host sends;
// a placeholder beyond them would make the event fall back to the unknown-error text.
TEST(LocaleTables, PlaceholdersMatchTheArgumentsOfTheirId) {
  const auto catalogue = zelto::extras::dravik3d::Catalogue();
  for (const auto& record : {RU(), EN()}) {
    for (const auto& [id, texts] : record->Logger.Zeltor) {
      const std::size_t wanted = Numbered(CatalogueTemplate(catalogue[id])).size();
      for (const std::string* text : {&texts.Title, &texts.Cause, &texts.Description}) {
        for (int n : Numbered(*text)) {
          EXPECT_LT(static_cast<std::size_t>(n), wanted) << record->LocaleName << " id " << id << ": " << *text;
        }
      }
    }
  }
}

// A Russian cause is a Russian sentence, not the catalogue's English after a Russian
// lead-in: it holds Cyrillic wherever the English cause holds a word of text (names of
// options and commands, with "_" in them, stay as they are), and it keeps every
// placeholder of the English cause, in any order.
TEST(LocaleTables, RussianCausesAreTranslatedAndKeepTheirPlaceholders) {
  const auto& ru = RU()->Logger.Zeltor;
  const auto& en = EN()->Logger.Zeltor;
  const auto cyrillic = [](const std::string& s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
      if ((a == 0xD0 || a == 0xD1) && b >= 0x80 && b <= 0xBF) return true;
    }
    return false;
  };
  // A run of three or more letters standing alone (not an option name with "_" or digits).
  const auto has_word = [](const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
      std::size_t end = at;
      bool letters = true;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) {
        letters = letters && std::isalpha(static_cast<unsigned char>(s[end]));
        ++end;
      }
      if (letters && end - at >= 3) return true;
      at = end == at ? at + 1 : end;
    }
    return false;
  };
  for (const auto& [id, texts] : ru) {
    const std::string& cause = texts.Cause;
    EXPECT_FALSE(cause.starts_with("Модуль механики сообщил: ")) << id << ": " << cause;
    std::vector<int> want = Numbered(en.at(id).Cause), got = Numbered(cause);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << id << ": " << cause;
    if (has_word(en.at(id).Cause)) {
      EXPECT_TRUE(cyrillic(cause)) << id << ": " << cause;
    }
  }
  EXPECT_EQ(ru.at(303).Cause, "Потеряна связь с MCU '{0}'");
  EXPECT_EQ(ru.at(390).Cause, "В конфигурации модуля механики: Параметр '{0}' в разделе '{1}' должен быть задан");
}

TEST(LocaleTables, TellingRows) {
  const auto& en = EN()->Logger.Zeltor;
  EXPECT_EQ(en.at(0).Cause, "The mechanics module reported an error: {0}");
  EXPECT_EQ(en.at(1).Cause,
            "Mechanics module configuration: frequency {3} in section [{2}] does not divide the MCU clock without a "
            "remainder: {0} != {1}");
  EXPECT_EQ(en.at(17).Cause, "Movement rejected ({0}): X={1}, Y={2}, Z={3}, E={4}");
  EXPECT_EQ(en.at(718).Title, "Power loss");
  EXPECT_EQ(RU()->Logger.Zeltor.at(17).Cause, "Перемещение отклонено, причина: {0}, координаты: X={1}, Y={2}, Z={3}, E={4}");
  // A bed too far out of tilt for z_tilt reads as the bed level screen, in Russian too.
  EXPECT_EQ(en.at(853).Title, "Bed level exceeded its limit");
  EXPECT_EQ(RU()->Logger.Zeltor.at(853).Cause, "Выравнивание z_tilt прервано: требуемая поправка {0} больше max_adjust {1}");
  EXPECT_EQ(RU()->Logger.Zeltor.at(850).Cause,
            "Первому опусканию на {0} мм со скоростью {1} мм/с нужно окно ожидания {2} с, а таймер MCU допускает не "
            "более {3} с");
  EXPECT_EQ(RU()->Logger.Zeltor.at(851).Cause,
            "В конфигурации модуля механики: Параметр '{0}' в разделе '{1}' должен быть конечным числом");
  EXPECT_EQ(CatalogueTemplate("Number {} does not fit in {} bits"), "Number {0} does not fit in {1} bits");
  EXPECT_EQ(CatalogueTemplate("\n  a %d%% of\n %.2f  "), "a {0}% of {1}");
}

TEST(LocaleTables, RecordsAndTheirJson) {
  EXPECT_EQ(FindLocale("RU"), RU());
  EXPECT_EQ(FindLocale("EN"), EN());
  EXPECT_EQ(FindLocale("en"), nullptr);
  EXPECT_EQ(EN()->Logger.M0.Title, "Printer starting");
  EXPECT_EQ(RU()->Logger.M40.Description, "Время в печати: {unparsed}");
  EXPECT_TRUE(EN()->Services.UnloadFilamentHot.ServiceName.empty());
  EXPECT_EQ(RU()->Services.UnloadFilamentHot.ServiceName, "Выгрузка на горячую");

  const common::Json j = *RU();
  EXPECT_EQ(j["locale_name"], "RU");
  EXPECT_TRUE(j["services"]["common"].contains("save_button_label"));
  for (const char* key : {"2material_operations", "3cleaner_setup", "nozzle_offset_calibration", "1diagnostic"}) {
    EXPECT_TRUE(j["services"]["groups"].contains(key)) << key;
  }
  EXPECT_EQ(j["Logger"]["Zeltor"]["17"]["Title"], RU()->Logger.Zeltor.at(17).Title);
  EXPECT_EQ(j["Logger"]["ZeltorArgumentFormats"]["836"], common::Json::array({"%.0f"}));
  // What a client reads back is the record it was sent.
  const Localization back = j.get<Localization>();
  EXPECT_EQ(common::Json(back), j);
}

}  // namespace
}  // namespace varnod::modules::localization

namespace varnod::modules::localization {
namespace {

// Every text of a record by its JSON path ("/services/load_filament/service_name"),
// without the motion host's error tables, which the tests above check.
std::map<std::string, std::string> Texts(const Localization& record) {
  common::Json j = record;
  j["Logger"].erase("Zeltor");
  j["Logger"].erase("ZeltorArgumentFormats");
  const common::Json flat = j.flatten();
  std::map<std::string, std::string> out;
  for (const auto& [path, value] : flat.items()) out[path] = value.get<std::string>();
  return out;
}

// What a procedure fills into a text, in order: 'f' for a number with a fraction, 'd'
// for a whole number, 's' for a text. The languages may print a number each their own
// way ("%.4f" and "%f"), but they take the same values.
std::string Filled(const std::string& text) {
  std::string kinds;
  for (const std::string& c : PrintfConversions(text)) {
    const char letter = c.back();
    kinds.push_back(letter == 'f' ? 'f' : letter == 's' ? 's' : 'd');
  }
  return kinds;
}

// The brace placeholders of an event text ("{Component}"), sorted.
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    const std::size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Texts that a page shows empty on purpose, in the languages named; every other text is
// filled in both, and a procedure fills the same conversions, in the same order, into
// either language.
TEST(LocaleRecords, EveryTextIsFilledInBothLanguagesWithTheSameConversions) {
  enum Empty { kBoth, kEnglish };
  const std::vector<std::pair<std::string, Empty>> empty = {
      {"/services/unload_filament_hot/", kEnglish},  // the hot unload is offered only in Russian
      {"/services/load_filament/select_profiles/SubTitle", kBoth},
      {"/services/nozzle_service/moving_print_head/Description", kBoth},
      {"/services/nozzle_service/switching_nozzles/Description", kBoth},
      {"/services/manual_nozzle_offset_calibration/adjust_x/", kBoth},
      {"/services/manual_nozzle_offset_calibration/adjust_y/", kBoth},
  };
  const auto emptyIn = [&](const std::string& path) -> std::optional<Empty> {
    for (const auto& [prefix, which] : empty) {
      if (path.starts_with(prefix)) return which;
    }
    return std::nullopt;
  };
  const auto ru = Texts(*RU()), en = Texts(*EN());
  ASSERT_EQ(ru.size(), en.size());
  std::size_t services = 0;
  for (const auto& [path, ru_text] : ru) {
    ASSERT_TRUE(en.contains(path)) << path;
    const std::string& en_text = en.at(path);
    const bool logger = path.starts_with("/Logger/");
    services += path.starts_with("/services/");
    if (const auto which = emptyIn(path)) {
      EXPECT_EQ(ru_text.empty(), *which == kBoth) << path << ": " << ru_text;
      EXPECT_TRUE(en_text.empty()) << path << ": " << en_text;
      continue;
    }
    if (logger) {
      // An event may have no cause or advice, then in neither language.
      EXPECT_EQ(ru_text.empty(), en_text.empty()) << path << ": " << ru_text << " / " << en_text;
      EXPECT_EQ(Placeholders(ru_text), Placeholders(en_text)) << path << ": " << ru_text << " / " << en_text;
      continue;
    }
    EXPECT_FALSE(ru_text.empty()) << path;
    EXPECT_FALSE(en_text.empty()) << path;
    EXPECT_EQ(Filled(ru_text), Filled(en_text)) << path << ": " << ru_text << " / " << en_text;
  }
  EXPECT_GT(services, 200u) << "the procedures' texts are all looked at";
}

// The texts that the procedures fill, with what they fill in: a text carries exactly the
// conversions its page fills (a number left out never shows; one more prints the bare
// "%d"), and no other text has any.
TEST(LocaleRecords, TheTextsThePagesFillCarryTheirConversions) {
  const std::map<std::string, std::string> filled = {
      {"/services/load_filament/insert_filament_in_print_head/Title", "d"},
      {"/services/load_filament/printer_is_inserting_plastic/Title", "d"},
      {"/services/load_filament/place_tube_back/Title", "d"},
      {"/services/unload_filament/eject_manually/Title", "d"},
      {"/services/unload_filament/is_currently_ejecting/Description", "d"},
      {"/services/unload_filament_hot/eject_manually/Title", "d"},
      {"/services/unload_filament_hot/is_currently_ejecting/Description", "d"},
      {"/services/nozzle_service/height_difference_result", "f"},
      {"/services/cleaner_position/adjust_axis_title", "s"},
      {"/services/cleaner_position/adjust_axis_description", "s"},
      {"/services/cleaner_position/axis_coordinate_title", "s"},
      {"/services/bed_leveling/FailureMessage", "s"},
      {"/services/automatic_nozzle_calibration/FinishPrompt/Description", "ff"},
      {"/services/automatic_nozzle_calibration/ImplausibleOffsetPrompt/Description", "ff"},
      {"/services/manual_nozzle_offset_calibration/adjust_axis_title", "s"},
      {"/services/manual_nozzle_offset_calibration/adjust_axis_description", "s"},
      {"/services/manual_nozzle_offset_calibration/axis_coordinate_title", "s"},
      {"/services/print_offset_template/error_no_filament", "d"},
      {"/services/pressure_advance_compensation/copy_done_description", "ss"},
      {"/services/pressure_advance_compensation/error_no_material", "d"},
      {"/services/pressure_advance_compensation/error_copy_profile", "s"},
      {"/services/pressure_advance_compensation/error_write_profile", "s"},
      {"/services/pressure_advance_compensation/error_print_failed", "s"},
      {"/services/resonance_compensation/measure_axis_title", "s"},
      {"/services/resonance_compensation/error_template", "s"},
      {"/services/resonance_compensation/error_print_failed", "s"},
      {"/services/resonance_compensation/error_height_range", "ff"},
      {"/services/resonance_compensation/error_apply", "s"},
      {"/services/resonance_compensation/error_queue", "s"},
  };
  for (const auto& record : {RU(), EN()}) {
    for (const auto& [path, text] : Texts(*record)) {
      if (record == EN() && path.starts_with("/services/unload_filament_hot/")) continue;  // empty in English
      const auto want = filled.find(path);
      EXPECT_EQ(Filled(text), want == filled.end() ? "" : want->second)
          << record->LocaleName << " " << path << ": " << text;
    }
  }
}

TEST(LocaleRecords, PrintfConversions) {
  EXPECT_EQ(PrintfConversions("Разница высот: %.2f"), (std::vector<std::string>{"%.2f"}));
  EXPECT_EQ(PrintfConversions("X: %.4f; Y: %.4f, %s, %d%%"), (std::vector<std::string>{"%.4f", "%.4f", "%s", "%d"}));
  EXPECT_EQ(PrintfConversions("1% different, 100%"), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnod::modules::localization
