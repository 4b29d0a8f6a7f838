// The pages of the maintenance procedures in both languages: the material load and
// unloads, the nozzle service, the cleaner set-up and checks, the preheat and the nozzle
// heat-up, the tool-head positions and bed move, the dryer, the fan tester, the light,
// the motors and the game's opponent form. Texts of the language records change with
// the language; the procedures' own texts stay Russian.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/services/module/game/battleship.h"
#include "server/modules/services/module/procedures/cleaner/cleaner.h"
#include "server/modules/services/module/procedures/dryer/dryer.h"
#include "server/modules/services/module/procedures/fan_tester/fan_tester.h"
#include "server/modules/services/module/procedures/heating/heating.h"
#include "server/modules/services/module/procedures/leds/leds.h"
#include "server/modules/services/module/procedures/material/material.h"
#include "server/modules/services/module/procedures/motors/motors.h"
#include "server/modules/services/module/procedures/nozzle_service/nozzle_service.h"
#include "server/modules/services/module/procedures/texts_test/page_texts.h"
#include "server/modules/services/module/procedures/toolhead_positions/toolhead_positions.h"

namespace varnod::modules::services::procedures::texts {
namespace {

// ---- material -------------------------------------------------------------------------

constexpr char kLoadPreparingRu[] =
    "Выполняется вывод сопел на рабочие температуры и определение координат для заправки. Пожалуйста, подождите.";
// Used by the first working page of two procedures, the material load and the nozzle service, so a
// change of wording has to suit both.
constexpr char kLoadPreparingEn[] =
    "The nozzles are being brought to operating temperatures and coordinates are being determined for loading. Please "
    "wait.";
// Shared by the ordinary and the hot unload. It has no English constant beside it because only the
// ordinary unload has an English text, which is written out in its row.
constexpr char kUnloadPreparingRu[] =
    "Выполняется вывод сопел на рабочие температуры и определение координат для извлечения. Пожалуйста, подождите.";

// Googletest builds a new fixture for each test, so the changed material profiles are in place
// before every walk of this group and do not depend on the order of the tests.
class MaterialTexts : public PageTextsTest {
 protected:
  MaterialTexts() {
    // Retractions in 2 mm steps, so the retraction page is shown at the printer's lines.
    for (std::uint8_t tool : {0, 1}) {
      // Both tools are changed because the tests between them unload either nozzle: the ordinary
      // unload takes nozzle 2 and the hot one nozzle 1.
      ChangeMaterial(tool, [](gcode_handling::mrdq::MaterialProfile& p) { p.ExtractMaterialSpeed = 4; });
    }
  }
};

// Walks the load with both nozzles chosen, the longest path: each channel gets its own insert page
// and its own loading page before the final one.
TEST_F(MaterialTexts, LoadOfBothNozzles) {
  // Each row holds the Russian page and then the English one. A page is its title, subtitle,
  // description, widget labels and button labels, in that order. The nozzle choice is expected in
  // Russian in both columns, and so are the two buttons of the last page.
  const std::vector<PageRow> rows = {
      {{"Выберите сопла для заправки материала", "", "", {}, {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}},
       {"Выберите сопла для заправки материала", "", "", {}, {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}}},
      {{"Выберите профили", "", "Убедитесь, что профили материалов соответствуют заправляемым филаментам", {},
        {"<house>", "Заправить"}},
       {"Select Profiles", "", "Make sure the material profiles match the filaments being loaded", {},
        {"<house>", "Load"}}},
      {{"Заправка материала", "Подготовка", kLoadPreparingRu, {}, {"Отменить", "Продолжить"}},
       {"Load Material", "Preparing", kLoadPreparingEn, {}, {"Cancel", "Continue"}}},
      {{"Заправка материала", "Вставьте нить в канал 2",
        "Разместите катушку на держателе и протолкните пластиковую нить через трубку подачи. Установите нить в "
        "печатающую головку до  упора  и нажмите “Продолжить”.",
        {}, {"Отменить", "Продолжить"}},
       {"Load Material", "Insert filament into channel 2",
        "Place the spool on the holder and push the plastic filament through the feed tube. Insert the filament into "
        "the print head until it stops and press “Continue”.",
        {}, {"Cancel", "Continue"}}},
      {{"Заправка материала", "Материал №1 заправляется",
        "Принтер выполняет заправку материала в канал подачи. Пожалуйста, подождите.", {}, {"Отменить", "Продолжить"}},
       {"Load Material", "Material #1 is loading", "The printer is loading material into the feed channel. Please wait.",
        {}, {"Cancel", "Continue"}}},
      {{"Заправка материала", "Материал №2 заправляется",
        "Принтер выполняет заправку материала в канал подачи. Пожалуйста, подождите.", {}, {"Отменить", "Продолжить"}},
       {"Load Material", "Material #2 is loading", "The printer is loading material into the feed channel. Please wait.",
        {}, {"Cancel", "Continue"}}},
      {{"Заправка материала", "Материал №2 заправлен", "Установите  трубку подачи и нажмите кнопку \"Завершить\"", {},
        {"Повторить", "Завершить"}},
       {"Load Material", "Material #2 is loaded", "Install the feed tube and press the \"Finish\" button", {},
        {"Повторить", "Завершить"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool en = code == "EN";
    // The service is created after the language is set and anew for each language, so the second
    // walk starts from the first page and carries nothing over.
    material::LoadMaterialService load;
    // Each step pairs a way to recognise a page with the answer to give there: OnTitle goes by the
    // title, On by the subtitle. The first title needs no language switch, as it is Russian in
    // both. The channel 1 page must be answered to get further, although the rows spell out only
    // the channel 2 page. The preparing and loading pages need no step, because they pass by
    // themselves.
    const auto shown =
        Walk(load, {OnTitle("Выберите сопла для заправки материала", "tool_all"),
                    OnTitle(en ? "Select Profiles" : "Выберите профили", "continue"),
                    On(en ? "Insert filament into channel 1" : "Вставьте нить в канал 1", "continue"),
                    On(en ? "Insert filament into channel 2" : "Вставьте нить в канал 2", "continue"),
                    On(en ? "Material #2 is loaded" : "Материал №2 заправлен", "finish")});
    ExpectShown(shown, rows, code);
  }
}

// Choosing a single nozzle shows how the numbers relate: the answer counts from zero and the texts
// from one, so "tool_1" leads to "Material 2" and "Unload material #2".
TEST_F(MaterialTexts, UnloadOfNozzleTwo) {
  const std::vector<PageRow> rows = {
      {{"Выберите сопла для извлечения материала", "", "", {},
        {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}},
       {"Select nozzles to unload material", "", "", {}, {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}}},
      {{"Извлечение материала", "Подготовка", kUnloadPreparingRu, {}, {"Отменить", "Продолжить"}},
       {"Unload Material", "Preparing",
        "The nozzles are being brought to operating temperatures and coordinates are being determined for unloading. "
        "Please wait.",
        {}, {"Cancel", "Continue"}}},
      {{"Извлечение материала", "Автоматическое извлечение",
        "Материал 2 извлекается при помощи мотора. Пожалуйста, подождите.", {}, {"Отменить", "Продолжить"}},
       {"Unload Material", "Automatic unloading", "Material 2 is being unloaded by the motor. Please wait.", {},
        {"Cancel", "Continue"}}},
      {{"Извлечение материала", "Извлеките материал №2", "Вытяните пластиковую нить из печатающей головки вручную.", {},
        {"Повторить", "Завершить"}},
       {"Unload Material", "Unload material #2", "Pull the plastic filament out of the print head manually.", {},
        {"Повторить", "Завершить"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool en = code == "EN";
    material::UnloadMaterialService unload;
    // Only the choice and the last page are answered. The preparing page and the automatic
    // unloading between them move on without input, yet both are expected in the rows.
    const auto shown = Walk(unload, {OnTitle(en ? "Select nozzles to unload material"
                                                : "Выберите сопла для извлечения материала",
                                             "tool_1"),
                                     On(en ? "Unload material #2" : "Извлеките материал №2", "finish")});
    ExpectShown(shown, rows, code);
  }
}

// The hot unload is offered in Russian only: in English its pages keep only the shared
// button labels.
TEST_F(MaterialTexts, HotUnloadOfNozzleOne) {
  // The empty English texts are expected values: a translation added to one of these pages makes
  // the test fail until its row is filled in. The nozzle names and the last page's buttons are
  // Russian in both columns, while Cancel and Continue follow the language.
  const std::vector<PageRow> rows = {
      {{"Выберите сопла для горячей выгрузки", "", "", {}, {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}},
       {"", "", "", {}, {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"}}},
      {{"Выгрузка на горячую", "Подготовка", kUnloadPreparingRu, {}, {"Отменить", "Продолжить"}},
       {"", "", "", {}, {"Cancel", "Continue"}}},
      {{"Выгрузка на горячую", "Автоматическое извлечение",
        "Материал 1 извлекается при помощи мотора. Пожалуйста, подождите.", {}, {"Отменить", "Продолжить"}},
       {"", "", "", {}, {"Cancel", "Continue"}}},
      {{"Выгрузка на горячую", "Извлеките материал №1", "Вытяните пластиковую нить из печатающей головки вручную.", {},
        {"Повторить", "Завершить"}},
       {"", "", "", {}, {"Повторить", "Завершить"}}},
  };
  // The last page is recognised by its two button labels, which read the same in both languages.
  // Its title and subtitle are empty in English, so neither could tell it from the pages before
  // it.
  const auto last = [](const FullForm& f) {
    return TextsOf(f).labels == std::vector<std::string>{"Повторить", "Завершить"};
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    material::UnloadMaterialHotService hot;
    // The first page is found by its four buttons, the home button and three nozzle choices; the
    // other pages here have two. "tool_0" then picks nozzle 1, the number the rows carry.
    const auto shown = Walk(hot, {{[](const FullForm& f) { return f.buttons.size() == 4; }, "tool_0"}, {last, "finish"}});
    ExpectShown(shown, rows, code);
  }
}

// ---- nozzle service ---------------------------------------------------------------------

const std::vector<std::string> kNozzleButtonsRu = {"Отменить", "Продолжить"};
// The pair for pages that offer no nozzle switch. Where the switch is offered, its label takes the
// place of Cancel and Continue stays second.
const std::vector<std::string> kNozzleButtonsEn = {"Cancel", "Continue"};

// Gives the nozzle service a two-nozzle printer with a set travel range and a homed head, which
// the single-nozzle pages of other tests do not need to state.
class NozzleServiceTexts : public PageTextsTest {
 protected:
  // The order matters: the printer is given its volume before the base class receives it, and the
  // homing call runs in the body, when the base is fully built.
  NozzleServiceTexts() : PageTextsTest(Volume(recording::JetSwitchPrinter(12))) { Homed("xyz", 10, 20, 20); }
  // Static because it runs while the base class argument is being made, before there is an object
  // to use. It works on its own copy, changes the X and Z limits and leaves the rest of the
  // printer as the fixture made it.
  static hwdata::Printer Volume(hwdata::Printer p) {
    p.PrintVolume.MaxX = 300;
    p.PrintVolume.MaxZ = 250;
    return p;
  }
};

// Two nozzles: the valve pages, a switch between the nozzles, a height check that finds
// the left nozzle higher, then the right one, then both level, and the diameters.
TEST_F(NozzleServiceTexts, TwoNozzlesWithTheHeightCheck) {
  // These short names keep the rows readable. As en is taken by the button list here, the language
  // flag in the loop below is called e.
  const auto& ru = kNozzleButtonsRu;
  const auto& en = kNozzleButtonsEn;
  // The switch replaces Cancel on the replacement page, on the switching page and on the two pages
  // that report uneven nozzles. Once the heights are level, the page goes back to Cancel and
  // Continue.
  const std::vector<std::string> switch_ru = {"Переключить сопла", "Продолжить"};
  const std::vector<std::string> switch_en = {"Switch Nozzles", "Continue"};
  // There is one row for each distinct page, in the order of first appearance. The replacement
  // page is answered twice and the height check runs three times, but each has a single row. The
  // valve comes off left side first and goes back on right side first, so the two halves mirror
  // each other.
  const std::vector<PageRow> rows = {
      {{"Сервис сопла", "Подготовка", kLoadPreparingRu, {}, ru},
       {"Nozzle Service", "Preparing", kLoadPreparingEn, {}, en}},
      {{"Сервис сопла", "Открутите клапан слева",
        "Используя отвёртку из комплекта поставки или шестигранный ключ, открутите 2 винта на левой стенке ПГ. Будьте "
        "аккуратны, клапан может быть горячим.",
        {}, ru},
       {"Nozzle Service", "Unscrew the left valve",
        "Using the screwdriver from the kit or a hex key, unscrew the 2 screws on the left wall of the print head. Be "
        "careful, the valve may be hot.",
        {}, en}},
      {{"Сервис сопла", "Перемещение ПГ", "", {}, ru}, {"Nozzle Service", "Moving print head", "", {}, en}},
      {{"Сервис сопла", "Открутите клапан справа",
        "Используя отвёртку из комплекта поставки или шестигранный ключ, открутите 2 винта на правой стенке ПГ и "
        "снимите клапан целиком. Будьте аккуратны, он может быть горячим.",
        {}, ru},
       {"Nozzle Service", "Unscrew the right valve",
        "Using the screwdriver from the kit or a hex key, unscrew the 2 screws on the right wall of the print head and "
        "remove the valve completely. Be careful, it may be hot.",
        {}, en}},
      {{"Сервис сопла", "Замените сопло",
        "При помощи специального ключа из комплекта поставки замените сопло. Новое сопло закрутите до упора, но без "
        "чрезмерного усилия.",
        {}, switch_ru},
       {"Nozzle Service", "Replace the nozzle",
        "Using the special key from the kit, replace the nozzle. Screw in the new nozzle until it stops, but without "
        "excessive force.",
        {}, switch_en}},
      {{"Сервис сопла", "Переключение сопла", "", {}, switch_ru},
       {"Nozzle Service", "Switching nozzles", "", {}, switch_en}},
      {{"Сервис сопла", "Проверка разницы высоты", "Выполнятся проверка разницы высоты сопел. Пожалуйста, подождите.", {},
        ru},
       {"Nozzle Service", "Checking height difference",
        "The height difference of the nozzles is being checked. Please wait.", {}, en}},
      {{"Сервис сопла", "Разница высот: -0.70",
        "Левое сопло значительно выше. Затяните правое сопло и нажмите “Продолжить” — проверка высот будет проведена "
        "повторно.",
        {}, switch_ru},
       {"Nozzle Service", "Height difference: -0.70",
        "The left nozzle is significantly higher. Tighten the right nozzle and press \"Continue\" — the height check "
        "will be performed again.",
        {}, switch_en}},
      {{"Сервис сопла", "Разница высот: 0.70",
        "Правое сопло значительно выше. Затяните левое сопло и нажмите “Продолжить” — проверка высот будет проведена "
        "повторно.",
        {}, switch_ru},
       {"Nozzle Service", "Height difference: 0.70",
        "The right nozzle is significantly higher. Tighten the left nozzle and press \"Continue\" — the height check "
        "will be performed again.",
        {}, switch_en}},
      {{"Сервис сопла", "Разница высот: 0.00",
        "Сопла установлены корректно. Нажмите “Продолжить” для начала установки клапана.", {}, ru},
       {"Nozzle Service", "Height difference: 0.00",
        "The nozzles are installed correctly. Press \"Continue\" to begin installing the valve.", {}, en}},
      {{"Сервис сопла", "Прикрутите клапан справа",
        "Используя отвёртку из комплекта поставки или шестигранный ключ, прикрутите клапан двумя винтами на правой "
        "стенке ПГ. Будьте аккуратны, сопла могут быть горячие.",
        {}, ru},
       {"Nozzle Service", "Screw on the right valve",
        "Using the screwdriver from the kit or a hex key, screw on the valve with two screws on the right wall of the "
        "print head. Be careful, the nozzles may be hot.",
        {}, en}},
      {{"Сервис сопла", "Прикрутите клапан слева",
        "Используя отвёртку из комплекта поставки или шестигранный ключ, прикрутите клапан двумя винтами на левой "
        "стенке ПГ. Будьте аккуратны, сопла могут быть горячие.",
        {}, ru},
       {"Nozzle Service", "Screw on the left valve",
        "Using the screwdriver from the kit or a hex key, screw on the valve with two screws on the left wall of the "
        "print head. Be careful, the nozzles may be hot.",
        {}, en}},
      {{"Выберите диаметры сопел", "", "Укажите диаметры установленных сопел.", {}, {"<house>", "Завершить"}},
       {"Select nozzle diameters", "", "Select the installed nozzle diameters.", {}, {"<house>", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    // Each check probes the bed, then nozzle 1 and nozzle 2, whose height it keeps for
    // tool 1.
    printer->SetProbeHeights({0, 0, -0.7, 0, 0, 0.7, 0, 0, 0});
    nozzle_service::NozzleService service;
    // The replacement page is matched by two steps in a row: the first switches the nozzle and so
    // brings up the switching page, the second goes on to the height check. Continuing from an
    // uneven result starts the next check, so the three difference steps must stand in the order
    // of the probe heights above.
    const auto shown = Walk(service, {On(e ? "Unscrew the left valve" : "Открутите клапан слева", "continue"),
                                      On(e ? "Unscrew the right valve" : "Открутите клапан справа", "continue"),
                                      On(e ? "Replace the nozzle" : "Замените сопло", "tool_change"),
                                      On(e ? "Replace the nozzle" : "Замените сопло", "continue"),
                                      On(e ? "Height difference: -0.70" : "Разница высот: -0.70", "continue"),
                                      On(e ? "Height difference: 0.70" : "Разница высот: 0.70", "continue"),
                                      On(e ? "Height difference: 0.00" : "Разница высот: 0.00", "continue"),
                                      On(e ? "Screw on the right valve" : "Прикрутите клапан справа", "continue"),
                                      On(e ? "Screw on the left valve" : "Прикрутите клапан слева", "continue"),
                                      OnTitle(e ? "Select nozzle diameters" : "Выберите диаметры сопел", "finish")});
    // The rows are compared only after the whole walk has ended, so code is passed along to pick
    // the column of the language that was walked.
    ExpectShown(shown, rows, code);
  }
}

// ---- cleaner ------------------------------------------------------------------------------

bool CleanerChoice(const FullForm& f) { return Offers(f, "cleaner_0"); }

// Goes through both axes. The title stays the same from the first page to the last, so the pages
// after the choice are told apart by their subtitles.
TEST_F(PageTextsTest, CleanerSetup) {
  const std::vector<std::string> choice = {"<home>", "Левый очиститель", "Правый очиститель"};
  // The cleaner names on the choice page are Russian in both columns, while the labels of the
  // adjustment pages, the coordinate's name included, follow the language. The step buttons have
  // no words to translate.
  const std::vector<PageRow> rows = {
      {{"Настройка точки очистителя", "", "", {}, choice}, {"Cleaner Point Setup", "", "", {}, choice}},
      {{"Настройка точки очистителя", "Подготовка",
        "Выполняется определение координат для дальнейшей настройки. Пожалуйста, подождите.", {},
        {"Отменить", "Продолжить"}},
       {"Cleaner Point Setup", "Preparing", "Coordinates are being determined for further setup. Please wait.", {},
        {"Cancel", "Continue"}}},
      {{"Настройка точки очистителя", "Отрегулируйте X-координату",
        "Используйте кнопки пошаговой регулировки и наблюдайте за положением сопла относительно очистителя по оси X.",
        {"X-Координата очистителя"}, {"Завершить", "Настроить по Y", "-0.1", "+0.1"}},
       {"Cleaner Point Setup", "Adjust X-coordinate",
        "Use the step adjustment buttons and observe the position of the nozzle relative to the cleaner along the X axis.",
        {"X-Coordinate of the cleaner"}, {"Finish", "Adjust Y", "-0.1", "+0.1"}}},
      {{"Настройка точки очистителя", "Отрегулируйте Y-координату",
        "Используйте кнопки пошаговой регулировки и наблюдайте за положением сопла относительно очистителя по оси Y.",
        {"Y-Координата очистителя"}, {"Вернуться к настройке по X", "Завершить", "-0.1", "+0.1"}},
       {"Cleaner Point Setup", "Adjust Y-coordinate",
        "Use the step adjustment buttons and observe the position of the nozzle relative to the cleaner along the Y axis.",
        {"Y-Coordinate of the cleaner"}, {"Back to X adjustment", "Finish", "-0.1", "+0.1"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    cleaner::CleanerSetup setup;
    // On the X page "continue" is the way to the Y page; finishing there would end the set-up with
    // the Y texts unseen. The 0.1 steps are not pressed, so only the texts are covered here, not
    // the adjustment.
    const auto shown = Walk(setup, {{CleanerChoice, "cleaner_0"},
                                    On(e ? "Adjust X-coordinate" : "Отрегулируйте X-координату", "continue"),
                                    On(e ? "Adjust Y-coordinate" : "Отрегулируйте Y-координату", "finish")});
    ExpectShown(shown, rows, code);
  }
}

// Covers two procedures that open with the same choice page and then differ: one only places the
// nozzle above the cleaner, the other also heats it and feeds material.
TEST_F(PageTextsTest, CleanerChecks) {
  const std::vector<std::string> choice = {"<home>", "Левый очиститель", "Правый очиститель"};
  // On the second page the title and the subtitle are the same text. The third page is the one to
  // wait for, so the step below looks for its subtitle, which no other page here has.
  const std::vector<PageRow> check = {
      {{"Выберите очиститель", "", "", {}, choice}, {"Select a Cleaner", "", "", {}, choice}},
      {{"Проверка точки очистителя", "Проверка точки очистителя",
        "Выполняется определение координат для проведения теста. Пожалуйста, подождите.", {}, {"Отменить", "Завершить"}},
       {"Cleaner Position Check", "Cleaner Position Check", "The printer determines the test coordinates. Please wait.",
        {}, {"Cancel", "Finish"}}},
      {{"Проверка точки очистителя", "Сопло над очистителем",
        "Оцените положение сопла над очистителем. Для проверки работы системы очистки проведите проверку точки "
        "очистителя с подачей материала.",
        {}, {"Отменить", "Завершить"}},
       {"Cleaner Position Check", "Nozzle Above the Cleaner",
        "Check the nozzle position above the cleaner. Run the cleaner feed test to check the cleaning system.", {},
        {"Cancel", "Finish"}}},
  };
  // The English texts are not word for word translations of the Russian ones, so neither column
  // can be derived from the other. The repeat button on the last page follows the language here,
  // whereas on the last material pages it stays Russian.
  const std::vector<PageRow> feed = {
      {{"Выберите очиститель", "", "", {}, choice}, {"Select a Cleaner", "", "", {}, choice}},
      {{"Проверка очистителя с подачей", "Подготовка",
        "Выполняется вывод сопел на рабочие температуры и определение координат для проведения теста. Пожалуйста, "
        "подождите.",
        {}, {"Отменить", "Продолжить"}},
       {"Cleaner Feed Test", "Preparing",
        "The nozzle heats to its operating temperature. The printer then determines the test coordinates. Please "
        "wait.",
        {}, {"Cancel", "Continue"}}},
      {{"Проверка очистителя с подачей", "Подача материала",
        "Выполняется подача материала в очиститель. Обратите внимание на пластиковую нить под очистителем. Если она не "
        "подаётся, выполните настройку положения очистителя.",
        {}, {"Отменить", "Продолжить"}},
       {"Cleaner Feed Test", "Feeding Material",
        "The printer feeds material into the cleaner. Watch the plastic filament below the cleaner. If it does not "
        "feed, adjust the cleaner position.",
        {}, {"Cancel", "Continue"}}},
      {{"Проверка очистителя с подачей", "Проверка завершена",
        "Если пластиковая нить под очистителем неравномерна или не появилась вовсе, выполните настройку положения "
        "очистителя.",
        {}, {"Повторить", "Завершить"}},
       {"Cleaner Feed Test", "Test Complete",
        "If the plastic filament below the cleaner is uneven or absent, adjust the cleaner position.", {},
        {"Retry", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    cleaner::CleanerPositionCheck position;
    // The page on which the coordinates are determined needs no answer. The walk waits for the
    // nozzle to be above the cleaner and finishes there.
    ExpectShown(Walk(position, {{CleanerChoice, "cleaner_0"},
                                On(e ? "Nozzle Above the Cleaner" : "Сопло над очистителем", "finish")}),
                check, code);
    // Runs in the same language scope as the position check but with its own service object, so
    // the two walks share only the fixture.
    cleaner::CleanerFeedTest test;
    ExpectShown(Walk(test, {{CleanerChoice, "cleaner_0"}, On(e ? "Test Complete" : "Проверка завершена", "finish")}),
                feed, code);
  }
}

// ---- preheat and nozzle heat-up ------------------------------------------------------------

// The preheat takes its name from the language; its other texts stay Russian.
TEST_F(PageTextsTest, PreheatPages) {
  // Only these two labels and the title differ between the columns. The three pages below
  // therefore differ from each other just in subtitle and description, which show what the preheat
  // decided to do.
  const std::vector<std::string> ru = {"Отменить", "Начать"}, en = {"Cancel", "Start"};
  const PageRow on = {{"Преднагрев", "Подготовка", "Запуск нагревата...", {}, ru},
                      {"Preheat", "Подготовка", "Запуск нагревата...", {}, en}};
  const PageRow off = {{"Преднагрев", "Отключение", "Идет отключение нагревателей...", {}, ru},
                       {"Preheat", "Отключение", "Идет отключение нагревателей...", {}, en}};
  const PageRow homing = {{"Преднагрев", "Подготовка", "Поиск нулей...", {}, ru},
                          {"Preheat", "Подготовка", "Поиск нулей...", {}, en}};
  for (const std::string& code : Languages()) {
    InLocale in(code);
    // One preheat object serves all three walks in a language. What each walk shows is steered by
    // the stored state and the bed heater, which is why both are set again before each walk.
    heating::Preheat preheat;
    // With the bed heating it switches everything off; else it starts at once without a
    // chamber and homes and parks first with one.
    store.SetPreheatState(true);
    // The second number decides the case: with 60 the bed counts as heating and the page is the
    // switch-off, with 0 the preheat starts.
    printer->SetHeater("heater_bed", {20, 60});
    // A walk without steps answers nothing, so it checks just what the preheat shows on its own
    // after it is started.
    ExpectShown(Walk(preheat, {}), {off}, code);
    for (const bool chamber : {false, true}) {
      // The walk before may have left the preheat on, and then the next one could switch off
      // instead of starting. Clearing the state and the bed heater each time keeps the chamber as
      // the only difference between the two passes.
      store.DisablePreheat();
      printer->SetHeater("heater_bed", {20, 0});
      // Asserted because a setting that was not stored would send the walk down the other branch,
      // and the page mismatch would then point at the texts.
      ASSERT_TRUE(store.SetChamberIsUsedState(chamber));
      ExpectShown(Walk(preheat, {}), {chamber ? homing : on}, code);
    }
  }
}

// The procedure's own texts are the same in both columns, so the steps need no language switch.
// Only Cancel and Finish change.
TEST_F(PageTextsTest, NozzleHeatup) {
  const std::vector<std::string> fields = {"Температура сопла 1", "Температура сопла 2"};
  // This sentence stands in the subtitle's place, which is why On can use it to recognise the
  // selection page.
  const char kSelection[] = "Установите целевую температуру для каждого сопла.";
  const std::vector<PageRow> rows = {
      {{"Нагрев сопел", kSelection, "", fields, {"Отменить", "Нагреть"}},
       {"Нагрев сопел", kSelection, "", fields, {"Cancel", "Нагреть"}}},
      {{"Нагрев сопел", "Нагрев", "Сопла нагреваются. Дождитесь завершения нагрева.", {}, {"Отменить", "Завершить"}},
       {"Нагрев сопел", "Нагрев", "Сопла нагреваются. Дождитесь завершения нагрева.", {}, {"Cancel", "Finish"}}},
      {{"Нагрев сопел", "Готово", "Сопла нагреты до заданной температуры.", {}, {"Отменить", "Завершить"}},
       {"Нагрев сопел", "Готово", "Сопла нагреты до заданной температуры.", {}, {"Cancel", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    // The nozzle stays cold until the heating page has been seen.
    heaters_->instant = false;
    heating::NozzleHeatup heatup;
    // The selection page is answered twice, first with 200 for nozzle 1 and then to continue; the
    // field of nozzle 2 is left as it is. The third step gives no answer: it waits for the heating
    // page and only then lets the heaters reach their target, which brings up the final page.
    ExpectShown(Walk(heatup, {On(kSelection, "input_field:tool_0:200"), On(kSelection, "continue"),
                              {[](const FullForm& f) { return f.layout.subtitle == "Нагрев"; }, "",
                               [this] { heaters_->instant = true; }},
                              On("Готово", "finish")}),
                rows, code);
  }
}

// ---- tool-head positions and bed move ---------------------------------------------------------

TEST_F(PageTextsTest, ToolheadPositionsAndBedMove) {
  const char kServiceDescription[] = "Сервисная позиция ПГ нужна для корректного обслуживания нагревательных блоков";
  // The empty second label is a widget without text. It has to stay in the list, since the labels
  // are compared by position.
  const std::vector<std::string> rows_of_switch = {"Активное сопло", "", "Температура сопла 1", "Температура сопла 2"};
  const std::vector<PageRow> service = {
      {{"Сервис ПГ", "", kServiceDescription, {"Переход в сервисную позицию..."}, {"Отменить"}},
       {"Сервис ПГ", "", kServiceDescription, {"Переход в сервисную позицию..."}, {"Cancel"}}},
      {{"Сервис ПГ", "", kServiceDescription, {"ПГ в сервисной позиции"}, {"Отменить"}},
       {"Сервис ПГ", "", kServiceDescription, {"ПГ в сервисной позиции"}, {"Cancel"}}},
  };
  // Pressing the button turns its label into the progress text and leaves everything else alone,
  // so the two rows differ only in the last label.
  const std::vector<PageRow> toolswitch = {
      {{"Переключение сопел", "", "", rows_of_switch, {"Отменить", "Переключить"}},
       {"Переключение сопел", "", "", rows_of_switch, {"Cancel", "Переключить"}}},
      {{"Переключение сопел", "", "", rows_of_switch, {"Отменить", "Переключение..."}},
       {"Переключение сопел", "", "", rows_of_switch, {"Cancel", "Переключение..."}}},
  };
  const std::vector<std::string> bed_rows = {"Расстояние до сопла", "Текущее положение"};
  // As with the nozzle switch, the last button tells the state: it offers to start, and during the
  // move it offers to stop.
  const std::vector<PageRow> bed = {
      {{"Выберите положение платформы", "-", "-", bed_rows, {"Отменить", "Верхнее", "Среднее", "Нижнее", "Начать"}},
       {"Выберите положение платформы", "-", "-", bed_rows, {"Cancel", "Верхнее", "Среднее", "Нижнее", "Начать"}}},
      {{"Выберите положение платформы", "-", "-", bed_rows, {"Отменить", "Верхнее", "Среднее", "Нижнее", "Остановить"}},
       {"Выберите положение платформы", "-", "-", bed_rows, {"Cancel", "Верхнее", "Среднее", "Нижнее", "Остановить"}}},
  };
  // Both service pages have the same title and an empty subtitle, so neither On nor OnTitle can
  // tell arrival from the move towards it. The widget text can.
  const auto reached = [](const FullForm& f) {
    return TextsOf(f).widgets == std::vector<std::string>{"ПГ в сервисной позиции"};
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    toolhead_positions::ToolheadServicePosition position;
    // Cancelling only once the position is reached makes sure that both rows are seen. Cancelling
    // on the first page would end the walk before the second text appears.
    ExpectShown(Walk(position, {{reached, "cancel"}}), service, code);
    toolhead_positions::ToolheadToolswitch toolswitch_run;
    ExpectShown(Walk(toolswitch_run, {OnTitle("Переключение сопел", "continue")}), toolswitch, code);
    toolhead_positions::BedMove move;
    // One step is enough: after the start the page changes to its stop form, and the test asks for
    // nothing beyond that.
    ExpectShown(Walk(move, {OnTitle("Выберите положение платформы", "continue")}), bed, code);
  }
}

// ---- dryer, fans, light, motors ---------------------------------------------------------------

TEST_F(PageTextsTest, ChamberDryer) {
  const std::vector<PageRow> rows = {
      {{"Сушка материала", "Установка температуры",
        "Используйте кнопки пошаговой регулировки, чтобы установить температуру сушки материала.",
        {"Температура сушки материала"}, {"Отменить", "Продолжить", "-5", "+5"}},
       {"Сушка материала", "Установка температуры",
        "Используйте кнопки пошаговой регулировки, чтобы установить температуру сушки материала.",
        {"Температура сушки материала"}, {"Cancel", "Continue", "-5", "+5"}}},
      {{"Сушка материала", "Установка времени",
        "Используйте кнопки пошаговой регулировки, чтобы установить время сушки материала.", {"Время сушки (ч.)"},
        {"Отменить", "Начать", "-1", "+1"}},
       {"Сушка материала", "Установка времени",
        "Используйте кнопки пошаговой регулировки, чтобы установить время сушки материала.", {"Время сушки (ч.)"},
        {"Cancel", "Start", "-1", "+1"}}},
      {{"Сушка материала", "Подготовка", "Поиск нулей...", {}, {"Отменить", "Начать"}},
       {"Сушка материала", "Подготовка", "Поиск нулей...", {}, {"Cancel", "Start"}}},
      {{"Сушка материала", "Сушка", "Осталось сушить: 3 ч. 0 м. 0 с.", {}, {"Отменить", "Завершить"}},
       {"Сушка материала", "Сушка", "Осталось сушить: 3 ч. 0 м. 0 с.", {}, {"Cancel", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    dryer::ChamberDryer dryer;
    // Neither step button is pressed, so the 3 hours in the last row are the time the procedure
    // proposes by itself, seen before any of it has run off. The walk cancels on that page instead
    // of letting the drying run to its end. The homing page passes without an answer.
    ExpectShown(Walk(dryer, {On("Установка температуры", "continue"), On("Установка времени", "continue"),
                             On("Сушка", "cancel")}),
                rows, code);
  }
}

// Gathers the procedures with few pages. The fan tester, the light test and the limit tester are
// only opened, while the light set-up and the motor release are walked to their last page.
TEST_F(PageTextsTest, FanTesterLightAndMotors) {
  const std::vector<std::string> fans = {"Радиатор", "Циркуляции камеры", "Охлаждение камеры", "Охлаждение модели"};
  // Puts the cancel label in front of the fixed names, the position it has on these pages. The
  // list is taken by value, so the same names can be used again for the other column:
  // with("Cancel", colours) gives Cancel followed by the three colours, and colours itself keeps
  // three entries.
  const auto with = [](std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  const PageRow fan_page = {{"Проверка вентиляторов", "-", "-", {}, with("Отменить", fans)},
                            {"Проверка вентиляторов", "-", "-", {}, with("Cancel", fans)}};
  const std::vector<std::string> colours = {"Красный", "Зеленый", "Синий"};
  const PageRow colour_page = {{"Выберите цвет для проверки", "-", "-", {"Текущий цвет"}, with("Отменить", colours)},
                               {"Выберите цвет для проверки", "-", "-", {"Текущий цвет"}, with("Cancel", colours)}};
  // The light's set-up is Russian in every language, its cancel label included.
  const Page setup_start = {"Настройка подсветки", "Начало",
                            "Для настройки подсветки основные цвета (красный, зеленый и синий) будут включены "
                            "поочередно.",
                            {}, {"Отменить", "Начать"}};
  // Both colour questions show this same description, so only the subtitle tells them apart, and
  // the steps below go by it.
  const char kQuestion[] =
      "Для корректной работы подсветки основные цвета включаются поочередно, чтобы можно было установить соответствие.";
  // The set-up pages are single pages and not pairs, because they read the same in both languages.
  // The comparison below uses each of them for both columns.
  const Page red = {"Настройка подсветки", "Подсветка красная?", kQuestion, {}, {"Нет", "Да"}};
  const Page green = {"Настройка подсветки", "Подсветка зеленая?", kQuestion, {}, {"Нет", "Да"}};
  const Page done = {"Настройка подсветки", "Настройка завершена",
                     "Теперь состояние принтера можно определить издалека. По окончанию печати включится зеленая "
                     "подсветка, при паузе — желтая, а если что-то пойдет не так — красная.",
                     {}, {"Отменить", "Завершить"}};
  const char kMotors[] =
      "Моторы фиксируются при поиске координат. Если снять фиксацию, поиск повторится при сервисной операции или "
      "печати.";
  // After the release the second button is gone and only Cancel remains, with the same title and
  // description. A missing button is thus what this second row checks.
  const std::vector<PageRow> motors = {
      {{"Фиксация моторов", "", kMotors, {}, {"Отменить", "Снять фиксацию"}},
       {"Фиксация моторов", "", kMotors, {}, {"Cancel", "Снять фиксацию"}}},
      {{"Фиксация моторов", "", kMotors, {}, {"Отменить"}}, {"Фиксация моторов", "", kMotors, {}, {"Cancel"}}},
  };
  const char kLimits[] = "Сервис предназначен для проверки максимальных теоритическо-возможных лимитов осей";
  // Only the opening page is expected. The walk below gives no answer, so the test does not press
  // Start and no limits are tried.
  const PageRow limits = {{"Проверка лимитов", "Начало", kLimits, {}, {"Отменить", "Начать"}},
                          {"Проверка лимитов", "Начало", kLimits, {}, {"Cancel", "Start"}}};
  for (const std::string& code : Languages()) {
    InLocale in(code);
    fan_tester::FanTester fan;
    ExpectShown(Walk(fan, {}), {fan_page}, code);
    leds::LEDTest test;
    ExpectShown(Walk(test, {}), {colour_page}, code);
    leds::LEDSetup setup;
    // Both questions are answered with "1". With these answers the final page follows the green
    // question directly, and there is no page asking about blue.
    ExpectShown(Walk(setup, {On("Начало", "continue"), On("Подсветка красная?", "1"), On("Подсветка зеленая?", "1"),
                             On("Настройка завершена", "finish")}),
                {{setup_start, setup_start}, {red, red}, {green, green}, {done, done}}, code);
    motors::DisableMotors release;
    // The step matches by title, which both pages share. The press on the first page is what
    // removes the release button and leads to the second row.
    ExpectShown(Walk(release, {OnTitle("Фиксация моторов", "continue")}), motors, code);
    motors::LimitTester tester;
    ExpectShown(Walk(tester, {}), {limits}, code);
  }
}

// The game's opponent form: only its cancel label follows the language. A game accepts
// shots only from the opponent typed here, so the form says nothing of waiting for
// whoever connects.
TEST_F(PageTextsTest, GameOpponentForm) {
  std::string addresses;
  // Joins the addresses with a comma and a space, and the first one gets no separator. With no
  // address at all the text stays empty and the description runs straight on to its full stop.
  for (const std::string& a : battleship::OwnIPv4Addresses()) addresses += (addresses.empty() ? "" : ", ") + a;
  const std::string description = "IP этого принтера: " + addresses +
                                  ". Принтер нагреет сопло 1 и стол и напечатает поле - стол должен быть чистым.";
  // Both columns share the one description built above, so they differ only in the cancel label.
  // The single widget is the field for the opponent.
  const PageRow form = {{"Морской бой", "", description, {"IP соперника"}, {"Отменить", "Играть"}},
                        {"Морской бой", "", description, {"IP соперника"}, {"Cancel", "Играть"}}};
  for (const std::string& code : Languages()) {
    InLocale in(code);
    battleship::Battleship game;
    // No step is given, so nothing is typed and no game is started: the test ends with the opening
    // form.
    ExpectShown(Walk(game, {}), {form}, code);
  }
}

}  // namespace
}  // namespace varnod::modules::services::procedures::texts
