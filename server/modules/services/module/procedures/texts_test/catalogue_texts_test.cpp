// The names the procedure list gives the procedures, in both languages, on a printer
// with one tool and on one with two, and the group titles the menu shows for the groups.
#include <gtest/gtest.h>

#include "server/core/env/environment.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/texts_test/page_texts.h"

namespace varnod::modules::services::procedures::texts {
namespace {

using Names = std::map<std::string, std::vector<std::string>>;

// Names the procedures the way the program would for this printer: it puts the printer into a
// testing environment, builds the grouped list from it and reads each title in the current
// language. The caller must select the language first. Services keep their list order, so a
// reordering shows up as a difference.
Names ListedNames(const hwdata::Printer& printer) {
  env::Environment env = env::TestingEnv();
  env.Printer = printer;
  const auto [groups, menu] = CreateGroupedServicesList(env);
  const auto locale = localization::GetCurrentLocale();
  Names out;
  for (const auto& [group, services] : groups) {
    // The map entry appears with the first service pushed, so a group without services gets no key
    // and does not count in the size comparison of the test.
    for (const auto& s : services) out[group].push_back(s->GetTitle(*locale));
  }
  return out;
}

// The catalogue of the procedure list: a fixed name reads the same in both languages.
Names Catalogue(bool en, bool two_tools) {
  // A text passed through t follows the language flag. A bare literal below is expected unchanged
  // in Russian and in English.
  const auto t = [en](const char* ru, const char* english) { return std::string(en ? english : ru); };
  Names n;
  // The third English name is an empty string, not a missing one: the service stays in the list in
  // English, so the group still has three entries.
  n[kGroupMaterial] = {t("Заправка материала", "Load Material"), t("Извлечение материала", "Unload Material"),
                       t("Выгрузка на горячую", "")};
  n[kGroupCleaner] = {t("Настройка точки очистителя", "Cleaner Point Setup"),
                      t("Проверка точки очистителя", "Cleaner Position Check"),
                      t("Проверка очистителя с подачей", "Cleaner Feed Test")};
  n[kGroupDiagnostic] = {"Фиксация моторов", "Нагрев сопел", "Проверка подсветки", "Настройка подсветки",
                         "Проверка вентиляторов"};
  n[kGroupHidden] = {t("Преднагрев", "Preheat"), "DisableHeaters (hidden; never accesed from menus)",
                     "[dev] limit tester", "[dev] PA Calibrator test", "Experimental nozzle offset calibration",
                     "Морской бой", t("Извлечение материала", "Unload Material")};
  // A second tool lengthens two groups and adds one: diagnostics grows from five names to seven,
  // the hidden group from seven to eight, and the nozzle offset group exists only here. The
  // additions go at the end because the vectors are compared in order.
  if (two_tools) {
    n[kGroupDiagnostic].insert(n[kGroupDiagnostic].end(), {"Сервисное положение ПГ", "Переключение сопел"});
    // This title is already in the hidden group. The repeat is needed, since the comparison counts
    // duplicates.
    n[kGroupHidden].push_back(t("Извлечение материала", "Unload Material"));
    n[kGroupNozzleOffset] = {t("Автосовмещение сопел", "Automatic Nozzle Alignment"),
                             t("Совмещение сопел по шаблону", "Nozzle Alignment Using a Template"),
                             t("Печать шаблона совмещения", "Print Alignment Template")};
  }
  n[kGroupRoot] = {t("Выравнивание платформы", "Bed Leveling"),
                   "Настройка прижима сопла",
                   "Перемещение платформы",
                   t("Сервис сопла", "Nozzle Service"),
                   "Сушка материала",
                   "Калибровка контроля подачи",
                   "PID",
                   t("Настройка компенсации давления", "Pressure Compensation Setup"),
                   t("Настройка компенсации резонансов", "Resonance Compensation Setup")};
  return n;
}

TEST(ProcedureNames, TheListNamesEveryProcedureAsTheCatalogueDoes) {
  for (const bool two_tools : {false, true}) {
    const hwdata::Printer printer =
        two_tools ? gcode_handling::recording::JetSwitchPrinter(12) : gcode_handling::recording::SimplePrinter();
    // The catalogue is chosen by two_tools alone, so a fixture printer with another number of
    // tools must stop the test here.
    ASSERT_EQ(printer.GetAllTools().size(), two_tools ? 2u : 1u);
    for (const std::string& code : Languages()) {
      InLocale in(code);
      const Names listed = ListedNames(printer);
      const Names want = Catalogue(code == "EN", two_tools);
      for (const auto& [group, names] : want) {
        // A missing group is compared as an empty list, so the failure prints the names that were
        // expected instead of at() throwing.
        EXPECT_EQ(listed.count(group) ? listed.at(group) : std::vector<std::string>{}, names)
            << code << ", " << (two_tools ? "two tools" : "one tool") << ", group " << group;
      }
      // The loop above visits only the expected groups. Comparing the sizes catches a group that
      // is listed but not expected.
      EXPECT_EQ(listed.size(), want.size()) << code;
    }
  }
}

// Reads the titles straight from the language record, without building a procedure list. Only the
// cleaner group has its description checked too.
TEST(ProcedureNames, GroupTitles) {
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool en = code == "EN";
    const auto& g = localization::GetCurrentLocale()->Services.Groups;
    EXPECT_EQ(g.MaterialOperations.Title, en ? "Material Operations" : "Операции с материалом");
    EXPECT_EQ(g.CleanerSetup.Title, en ? "Cleaner Setup" : "Настройка системы очистки");
    EXPECT_EQ(g.CleanerSetup.Description, en ? "Adjust the cleaner position and check the cleaning system."
                                             : "Настройка положения очистителя и проверка работы системы очистки.");
    EXPECT_EQ(g.NozzleOffsetCalibration.Title, en ? "Nozzle Alignment" : "Совмещение сопел");
    EXPECT_EQ(g.Diagnostic.Title, en ? "Diagnostics" : "Диагностика");
  }
}

}  // namespace
}  // namespace varnod::modules::services::procedures::texts
