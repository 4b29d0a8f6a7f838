// The pages of the calibration procedures in both languages: the bed levelling of both
// kinds, the nozzle press, the PID and encoder calibrations, the nozzle alignment with
// its template print and the nozzle-press adjustment, the manual alignment, the
// alignment template, and the resonance and pressure-advance compensations.
#include <gtest/gtest.h>

#include "server/core/requests/request_error.h"
#include "server/modules/helpers/filament_control_helper/testing/recording_fc_helper.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/bed_levelling/bed_levelling.h"
#include "server/modules/services/module/procedures/calibration/common/testing/player_stand_in.h"
#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"
#include "server/modules/services/module/procedures/calibration/manual_offset/manual_offset.h"
#include "server/modules/services/module/procedures/calibration/offset_template/offset_template.h"
#include "server/modules/services/module/procedures/calibration/pid/pid.h"
#include "server/modules/services/module/procedures/calibration/pressure_advance/pressure_advance.h"
#include "server/modules/services/module/procedures/calibration/resonance/resonance.h"
#include "server/modules/services/module/procedures/calibration/z_offset/z_offset.h"
#include "server/modules/services/module/procedures/texts_test/page_texts.h"

namespace varnod::modules::services::procedures::texts {
namespace {

// Walks calibration procedures page by page and compares what they show with tables of expected
// texts. In a table each row pairs the Russian page with the English one, and a page is listed as
// title, subtitle, description, field labels and button labels. Each test loops over the
// languages, sets the locale for one pass, builds a procedure, hands its answers to Walk and
// passes the result to ExpectShown with the rows and the language code. Answers find a page by its
// text or layout and then press a button id, which stays the same in both languages.
const std::vector<std::string> kCancelContinueRu = {"Отменить", "Продолжить"};
// Same order as kCancelContinueRu, so the two can stand as the last member of the two halves of
// one row.
const std::vector<std::string> kCancelContinueEn = {"Cancel", "Continue"};
// Used in both halves of the PID and encoder rows, as that page keeps its Russian labels under the
// English locale. The first entry is "<home>", while the profile pages further down expect
// "<house>"; the two are not interchangeable.
const std::vector<std::string> kToolChoice = {"<home>", "Только сопло 1", "Только сопло 2", "Оба сопла"};

// ---- bed levelling ----------------------------------------------------------------------

constexpr char kLevelling[] = "Выравнивание платформы";
// Differs from kLevelling by a single letter: kLevelling is the Russian title and belongs in the
// first half of a row, kLeveling the English one in the second. Swapping them compiles and shows
// up only as a failed comparison.
constexpr char kLeveling[] = "Bed Leveling";

// The pages every levelling starts with.
std::vector<PageRow> LevellingStart() {
  // Returned by value, so a test can append its own pages to the two rows without changing what
  // the next caller gets.
  return {
      {{kLevelling, "Начало",
        "Для выравнивания сопла и платформа будут нагреты до рабочих температур в соответствии с выбранными профилями.",
        {}, {"Отменить", "Начать"}},
       {kLeveling, "Start",
        "For leveling, the nozzle and platform will be heated to operating temperatures in accordance with the selected "
        "profiles.",
        {}, {"Cancel", "Start"}}},
      {{kLevelling, "Подготовка",
        "Выполняется вывод сопел и платформы на рабочие температуры и определение координат для проведения "
        "выравнивания. Пожалуйста, подождите.",
        {}, kCancelContinueRu},
       {kLeveling, "Preparing",
        "The nozzles and platform are being brought to operating temperatures and coordinates are being determined for "
        "leveling. Please wait.",
        {}, kCancelContinueEn}},
  };
}

// Fixture for the levelling with fixators, on the printer of type 11. The bed heater's state is
// set in the constructor, before the test body runs, so it is in place for the runs in both
// languages.
class LevellingX1Texts : public PageTextsTest {
 protected:
  LevellingX1Texts() : PageTextsTest(recording::JetSwitchPrinter(11)) { printer->SetHeater("heater_bed", {85, 0}); }
};

// The user works the fixators between the probed points, so pages that wait for a press alternate
// with pages that pass on their own. The table has nine rows and the walk five answers: the
// preparation page and the three "Fixating" pages get none, and the run has to leave them by
// itself.
TEST_F(LevellingX1Texts, TheThreeFixators) {
  std::vector<PageRow> rows = LevellingStart();
  // Only the seven pages that follow the shared start are listed here; the last has "Repeat" and
  // "Finish" in place of the cancel and continue labels.
  const std::vector<PageRow> fixators = {
      {{kLevelling, "Ослабьте все фиксаторы",
        "Потяните на себя левый и правый фиксаторы на передней панели платформы. Центральный фиксатор поверните против "
        "часовой стрелки на 1-2 оборота. Затем нажмите “Продолжить”.",
        {}, kCancelContinueRu},
       {kLeveling, "Loosen all fixators",
        "Pull the left and right fixators on the front panel of the platform towards you. Turn the central fixator "
        "counterclockwise 1-2 turns. Then press \"Continue\".",
        {}, kCancelContinueEn}},
      {{kLevelling, "Фиксация первой точки", "Принтер фиксирует положение первой точки. Пожалуйста, подождите.", {},
        kCancelContinueRu},
       {kLeveling, "Fixating the first point", "The printer is fixating the position of the first point. Please wait.",
        {}, kCancelContinueEn}},
      {{kLevelling, "Затяните средний фиксатор",
        "Вращайте центральный фиксатор на передней панели платформы по часовой стрелке до упора, но без чрезмерного "
        "усилия. Затем нажмите “Продолжить”.",
        {}, kCancelContinueRu},
       {kLeveling, "Tighten the center fixator",
        "Rotate the central fixator on the front panel of the platform clockwise until it stops, but without excessive "
        "force. Then press \"Continue\".",
        {}, kCancelContinueEn}},
      {{kLevelling, "Фиксация второй точки", "Принтер фиксирует положение второй точки. Пожалуйста, подождите.", {},
        kCancelContinueRu},
       {kLeveling, "Fixating the second point",
        "The printer is fixating the position of the second point. Please wait.", {}, kCancelContinueEn}},
      {{kLevelling, "Затяните левый фиксатор", "На передней панели платформы. Затем нажмите “Продолжить”.", {},
        kCancelContinueRu},
       {kLeveling, "Tighten the left fixator", "On the front panel of the platform. Then press \"Continue\".", {},
        kCancelContinueEn}},
      {{kLevelling, "Фиксация третьей точки", "Принтер фиксирует положение третьей точки. Пожалуйста, подождите.", {},
        kCancelContinueRu},
       {kLeveling, "Fixating the third point", "The printer is fixating the position of the third point. Please wait.",
        {}, kCancelContinueEn}},
      {{kLevelling, "Затяните правый фиксатор",
        "На передней панели платформы. Выравнивание платформы завершено. Нажмите “Завершить” для выхода в главное "
        "меню.",
        {}, {"Повторить", "Завершить"}},
       {kLeveling, "Tighten the right fixator",
        "On the front panel of the platform. Bed leveling is complete. Press \"Finish\" to exit to the main menu.", {},
        {"Repeat", "Finish"}}},
  };
  // The start pages must stay in front, so that the table reads in the order in which the run
  // shows its pages: two start rows, then seven of the fixators.
  rows.insert(rows.end(), fixators.begin(), fixators.end());
  for (const std::string& code : Languages()) {
    // Scoped to one pass of the loop and declared before the procedure, so the locale object is
    // built first and destroyed last, after the procedure is gone.
    InLocale in(code);
    // Picks the text by which an answer finds its page. For "EN" the first answer looks for
    // "Start", for the other language "Начало"; a text of the wrong language would match no page.
    const bool e = code == "EN";
    bed_levelling::AutomaticBedLevelingX1 levelling;
    // Answers are given in the order of the pages. The id is "continue" up to the last page, where
    // "finish" ends the run; "Repeat" is never pressed, as that page would otherwise not be the
    // last.
    ExpectShown(Walk(levelling, {On(e ? "Start" : "Начало", "continue"),
                                 On(e ? "Loosen all fixators" : "Ослабьте все фиксаторы", "continue"),
                                 On(e ? "Tighten the center fixator" : "Затяните средний фиксатор", "continue"),
                                 On(e ? "Tighten the left fixator" : "Затяните левый фиксатор", "continue"),
                                 On(e ? "Tighten the right fixator" : "Затяните правый фиксатор", "finish")}),
                rows, code);
  }
}

// Fixture for the levelling that measures the spread of the corner points, on the printer of type
// 14. It sets the bed heater as the type 11 fixture does, since both procedures begin with the
// same start and preparation pages.
class LevellingX4Texts : public PageTextsTest {
 protected:
  LevellingX4Texts() : PageTextsTest(recording::JetSwitchPrinter(14)) { printer->SetHeater("heater_bed", {85, 0}); }
};

// A level bed ends on the spread within the norm (the spread in the same words in both
// languages); a probe that the motion host refuses ends on the spread above it, with the
// motion host's reason.
TEST_F(LevellingX4Texts, TheSpreadWithinAndAboveTheNorm) {
  // Shared by the general measuring page and by the page of a single point, which differ only in
  // their subtitles.
  const char kMeasuringRu[] = "Принтер фиксирует положение угловых точек платформы для дальнейшей коррекции.";
  const char kMeasuringEn[] =
      "The printer is fixating the position of the corner points of the platform for further correction.";
  // Starts as a copy of the two start rows and grows to five: the measuring page, the progress of
  // point 2 and the result.
  std::vector<PageRow> level = LevellingStart();
  level.push_back({{kLevelling, "Измерение", kMeasuringRu, {}, kCancelContinueRu},
                   {kLeveling, "Measuring", kMeasuringEn, {}, kCancelContinueEn}});
  // The subtitle is Russian in both halves while the title, description and buttons are
  // translated. The English half therefore mixes the languages, and that is what the comparison
  // expects.
  level.push_back({{kLevelling, "Идет промер точки 2", kMeasuringRu, {}, kCancelContinueRu},
                   {kLeveling, "Идет промер точки 2", kMeasuringEn, {}, kCancelContinueEn}});
  // The figure follows from the probe heights set below: with the first point as the reference at
  // 0, the others stand at 0.02, 0.05 and 0.01, so max-min is 0.05 - 0, printed with three
  // decimals as 0.050. A change to those heights has to be carried into both halves of this row.
  level.push_back({{kLevelling, "Разброс в пределах нормы",
                    "Выравнивание платформы завершено.\n\nНажмите “Завершить” для выхода в главное меню.\n"
                    "Измеренная дельта max-min: 0.050 мм",
                    {}, {"Повторить", "Завершить"}},
                   {kLeveling, "The spread is within the normal range",
                    "Bed leveling is complete.\n\nPress \"Finish\" to exit to the main menu.\n"
                    "Измеренная дельта max-min: 0.050 мм",
                    {}, {"Repeat", "Finish"}}});
  // Holds the result page alone. The refused run passes the start page too, as its first answer
  // shows, but those pages are already covered by the rows of the level bed.
  const std::vector<PageRow> above = {
      {{kLevelling, "Разброс выше нормы",
        "Не удалось выполнить выравнивание.\nNo trigger on probe after full movement\nНажмите “Завершить” для выхода в "
        "главное меню.",
        {}, {"Повторить", "Завершить"}},
       {kLeveling, "The spread is above the normal range",
        "Failed to perform leveling.\nNo trigger on probe after full movement\nPress \"Finish\" to exit to the main "
        "menu.",
        {}, {"Repeat", "Finish"}}}};
  // Declared outside the loop because the failure hook below captures it by reference; it has to
  // outlive each use of the hook. Its message comes back as the middle line of the "above the
  // norm" description, in the same words in both languages.
  requests::RequestError refusal;
  refusal.InitialCode = 400;
  refusal.Message = "No trigger on probe after full movement";
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    // One object serves both walks of a language, so the second run starts on a procedure that has
    // already finished once.
    bed_levelling::AutomaticBedLevelingX4 levelling;
    // The first point is the reference; the others differ from it by up to 0.05 mm.
    printer->SetProbeHeights({0.7, 0.02, 0.05, 0.01});
    // The level bed goes first, before any failure hook is set, so its probes are answered with
    // the heights given above.
    ExpectShown(Walk(levelling, {On(e ? "Start" : "Начало", "continue"),
                                 On(e ? "The spread is within the normal range" : "Разброс в пределах нормы", "finish")}),
                level, code);
    // Refuses only what begins with "PROBE ", the trailing space included; for anything else it
    // returns nullopt, meaning no failure. Heating and moves thus go through, and the run gets as
    // far as the probe before it fails.
    printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
      if (what.starts_with("PROBE ")) return refusal.ToError();
      return std::nullopt;
    });
    // The start page is answered again because this is a new run. The result is then found by its
    // other subtitle, and "finish" is pressed rather than "Repeat", which is on offer here as
    // well.
    ExpectShown(Walk(levelling, {On(e ? "Start" : "Начало", "continue"),
                                 On(e ? "The spread is above the normal range" : "Разброс выше нормы", "finish")}),
                above, code);
    // Clears the hook before the next language. Left in place, it would refuse the probes of that
    // language's first walk, which has to end within the norm.
    printer->SetFailure({});
  }
}

// ---- nozzle press, PID, encoder, manual alignment -------------------------------------------

// The nozzle press speaks Russian in every language but for its button labels.
TEST_F(PageTextsTest, NozzlePress) {
  // A single constant for both halves of the row, since this page's description is not translated.
  const char kDescription[] =
      "Используйте кнопки пошаговой регулировки, чтобы установить зазор между платформой и соплом. Увеличение зазора "
      "приводит к ослаблению прижима, и наоборот.";
  // The halves differ in the first two button labels only; the step buttons are plain numbers and
  // need no translation.
  const PageRow page = {
      {"Настройка прижима сопла", "Отрегулируйте зазор", kDescription, {"Значение зазора"},
       {"Отменить", "Применить", "-0.01", "+0.01"}},
      {"Настройка прижима сопла", "Отрегулируйте зазор", kDescription, {"Значение зазора"},
       {"Cancel", "Apply", "-0.01", "+0.01"}}};
  // No language switch is needed for the answer: the title is the same in both, so one OnTitle
  // serves each pass.
  for (const std::string& code : Languages()) {
    InLocale in(code);
    z_offset::ZOffset press;
    // The single row is wrapped in braces to make the table ExpectShown takes. Pressing "cancel"
    // on the only page ends the run without a step button having been used.
    ExpectShown(Walk(press, {OnTitle("Настройка прижима сопла", "cancel")}), {page}, code);
  }
}

// Four pages with three answers: the page of the running calibration has none and must give way by
// itself. All texts but the button labels are Russian in both halves, so the answers need no
// choice by language.
TEST_F(PageTextsTest, PidCalibration) {
  const std::vector<PageRow> rows = {
      {{"Выбор инструментов для калибровки PID", "", "", {}, kToolChoice},
       {"Выбор инструментов для калибровки PID", "", "", {}, kToolChoice}},
      {{"PID", "Начало", "Калибровка займет от 3 до 5 минут.", {}, {"Отменить", "Начать"}},
       {"PID", "Начало", "Калибровка займет от 3 до 5 минут.", {}, {"Cancel", "Start"}}},
      {{"PID", "Калибровка нагревателя 1 (300°C)", "Калибровка займет 3-5 минут", {}, kCancelContinueRu},
       {"PID", "Калибровка нагревателя 1 (300°C)", "Калибровка займет 3-5 минут", {}, kCancelContinueEn}},
      {{"PID", "Калибровка PID завершена", "", {}, kCancelContinueRu},
       {"PID", "Калибровка PID завершена", "", {}, kCancelContinueEn}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    pid::PIDCalibrate pid;
    // The choice page has an empty subtitle and is found by its title, the later ones by their
    // subtitles. Button ids count from 0 and the texts from 1: "tool_0" leads to the page of
    // heater 1.
    ExpectShown(Walk(pid, {OnTitle("Выбор инструментов для калибровки PID", "tool_0"), On("Начало", "continue"),
                           On("Калибровка PID завершена", "continue")}),
                rows, code);
  }
}

// Five pages, of which only the tool choice and the result are answered; the two preparation pages
// and the running calibration pass without a press, although they show buttons.
TEST_F(PageTextsTest, EncoderCalibration) {
  const char kTitle[] = "Калибровка контроля подачи";
  // The walk chooses "tool_0", which the text counts as encoder 1. The measured value is 0,
  // printed with six decimals, and is reported as a failure.
  const char kResult[] = "Калибровка завершена\nПолученные значения:\n  Энкодер 1: неудача (0.000000)";
  // Stands outside the loop and ahead of the procedures because the factory passed to each of them
  // captures it by reference. It must outlive them, and both languages draw their helpers from it.
  filament_control_helper::RecordingFcHelpers sensors;
  const std::vector<PageRow> rows = {
      {{kTitle, "", "", {}, kToolChoice}, {kTitle, "", "", {}, kToolChoice}},
      {{kTitle, "Подготовка", "Нагрев, поиск нулей...", {}, {"Отменить", "Начать"}},
       {kTitle, "Подготовка", "Нагрев, поиск нулей...", {}, {"Cancel", "Start"}}},
      {{kTitle, "Подготовка", "Поиск нулей...", {}, {"Отменить", "Начать"}},
       {kTitle, "Подготовка", "Поиск нулей...", {}, {"Cancel", "Start"}}},
      {{kTitle, "Калибровка энкодера 1", "Идет калибровка, пожалуйста, подождите.", {}, {"Отменить", "Завершить"}},
       {kTitle, "Калибровка энкодера 1", "Идет калибровка, пожалуйста, подождите.", {}, {"Cancel", "Finish"}}},
      // The sensor saw nothing move: a failed measurement.
      {{kTitle, "Завершение", kResult, {}, {"Отменить", "Завершить"}},
       {kTitle, "Завершение", kResult, {}, {"Cancel", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    // The factory hands out recording helpers in place of real sensors and ignores the printer and
    // the predicate it is called with. The explicit shared_ptr to the base class fixes the
    // lambda's return type to the one named there.
    encoder::CalibrateEncoder calibration(env::TestingEnv(), [&](const hwdata::Printer&, const std::function<bool()>&) {
      return std::shared_ptr<filament_control_helper::FcHelper>(sensors.NewHelper());
    });
    // All five pages carry kTitle, so the title alone would fit any of them. The first answer
    // works because the tool choice is the first page shown; the second has to go by its subtitle.
    ExpectShown(Walk(calibration, {OnTitle(kTitle, "tool_0"), On("Завершение", "continue")}), rows, code);
  }
}

// The label "Finish" stands first on the X page and second on the Y page, so the order of the
// labels in each row matters. Pressing "continue" on the X page leads to the Y page, and "finish"
// there ends the run without either correction being changed.
TEST_F(PageTextsTest, ManualNozzleAlignment) {
  const std::vector<PageRow> rows = {
      {{"Совмещение сопел по шаблону", "Установите X-координату",
        "По распечатанному шаблону определите требуемую коррекцию для совмещения сопел по оси X. Затем установите это "
        "значение, используя кнопки пошаговой регулировки.",
        {"Совмещение по X"}, {"Завершить", "Настроить по Y", "-0.25", "+0.25"}},
       {"Nozzle Alignment Using a Template", "Set the X coordinate",
        "Using the printed template, determine the required adjustment to align the nozzles along the X axis. Then set "
        "this value using the step adjustment buttons.",
        {"Alignment along X"}, {"Finish", "Adjust Y", "-0.25", "+0.25"}}},
      {{"Совмещение сопел по шаблону", "Установите Y-координату",
        "По распечатанному шаблону определите требуемую коррекцию для совмещения сопел по оси Y. Затем установите это "
        "значение, используя кнопки пошаговой регулировки.",
        {"Совмещение по Y"}, {"Вернуться к настройке по X", "Завершить", "-0.25", "+0.25"}},
       {"Nozzle Alignment Using a Template", "Set the Y coordinate",
        "Using the printed template, determine the required adjustment to align the nozzles along the Y axis. Then set "
        "this value using the step adjustment buttons.",
        {"Alignment along Y"}, {"Back to X Adjustment", "Finish", "-0.25", "+0.25"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    calibration::manual_offset::ManualNozzleOffsetCalibration alignment;
    // The two titles are equal within a language, so the pages are told apart by the axis in their
    // subtitles.
    ExpectShown(Walk(alignment, {On(e ? "Set the X coordinate" : "Установите X-координату", "continue"),
                                 On(e ? "Set the Y coordinate" : "Установите Y-координату", "finish")}),
                rows, code);
  }
}

// ---- template prints ------------------------------------------------------------------------

// The procedures that print a template on the playback, which prints until told it
// ended; a switching head with the calibration pin (type 14).
class TemplateTexts : public PageTextsTest {
 protected:
  TemplateTexts() : PageTextsTest(recording::JetSwitchPrinter(14)) {
    player_port_ = player_.Port();
    storage_ = files_.env().Storage;
    storage_.TempPath = files_.dir() + "/tmp/";
    EXPECT_TRUE(store.SetSpeedModeState(storage::SpeedMode{0}));
    EXPECT_TRUE(store.SetToolhead0InvertedState(false));
  }
  // An answer for the page of the running print: the playback ends the print once it
  // has it (the page is shown just before the print starts).
  Answer PrintEnds(std::string subtitle) {
    // Counted when the answer is built, before the walk begins, and not when the page appears.
    // With no print so far it is 0 and the first start satisfies the wait; in the second language
    // it is 1 and the wait is for the second. Counted on the page instead, a print already
    // running, as after the visit to the nozzle press, would be included and the wait would run
    // out.
    const std::size_t before = player_.Starts().size();
    // The subtitle is captured by value because the parameter is gone once the function returns,
    // while the walk calls the lambda later. The action ends the print only after the start has
    // been seen; an End sent earlier could come before there was a print to end.
    return {[subtitle](const FullForm& f) { return f.layout.subtitle == subtitle; }, "", [this, before] {
              EXPECT_TRUE(WaitFor([&] { return player_.Starts().size() > before; })) << "no template print";
              player_.End();
            }};
  }
  // Records the starts of prints, which PrintEnds counts, and ends a print on request. It is
  // shared by the passes for both languages, so its count goes on from one to the next.
  calibration::testing::PlayerStandIn player_;
  // The settings handed to each procedure's constructor, with the temporary path already
  // redirected.
  env::StorageEnv storage_;
};

// Recognises the profile choice by its layout type and not by its text, so one answer fits both
// languages and all the template procedures, whose titles and subtitles for this page differ.
bool ProfilePage(const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }

// The alignment's pages up to its measurement, and the nozzle press of a running
// template print. The measuring page turns by itself here (the probe answers at once),
// so no answer waits for it: its lines note it, and the walk cancels the result page.
TEST_F(TemplateTexts, NozzleAlignmentAndTheNozzlePress) {
  // The table has one row for the printing page although the walk stops there twice, once to open
  // the nozzle press and once to end the print.
  constexpr char kRu[] = "Автосовмещение сопел";
  constexpr char kEn[] = "Automatic Nozzle Alignment";
  const std::vector<PageRow> rows = {
      {{kRu, "Начало",
        "Для совмещения будет напечатан небольшой шаблон. Убедитесь, что в оба сопла заправлен одинаковый материал и на "
        "платформу нанесён клей. Операция займёт 15-20 минут.",
        {}, {"Отменить", "Начать"}},
       {kEn, "Start",
        "A small template will be printed for alignment. Make sure both nozzles are loaded with the same material and "
        "that adhesive has been applied to the build plate. The operation will take 15–20 minutes.",
        {}, {"Cancel", "Start"}}},
      {{kRu, "Профили печати",
        "Выберите пластики и скоростные режимы для печати шаблона. В оба сопла должен быть заправлен одинаковый "
        "материал.",
        {}, {"<house>", "Начать"}},
       {kEn, "Print Profiles",
        "Select the material profiles and speed modes for the template print. Both nozzles must be loaded with the same "
        "material.",
        {}, {"<house>", "Start"}}},
      {{kRu, "Печать шаблона", "Принтер выполняет печать измерительного шаблона. Пожалуйста, подождите.", {},
        {"Отменить", "Прижим сопла"}},
       {kEn, "Printing Template", "The printer is printing the measurement template. Please wait.", {},
        {"Cancel", "Nozzle press"}}},
      {{kRu, "Отрегулируйте зазор",
        "Используйте кнопки пошаговой регулировки, чтобы установить зазор между платформой и соплом. Увеличение зазора "
        "приводит к ослаблению прижима, и наоборот.",
        {"Значение зазора"}, {"Отменить", "Готово", "-0.01", "+0.01"}},
       {kEn, "Adjust the gap",
        "Use the step adjustment buttons to set the gap between the platform and the nozzle. A larger gap makes the "
        "press weaker, and vice versa.",
        {"Gap value"}, {"Cancel", "Done", "-0.01", "+0.01"}}},
      {{kRu, "Измерение", "Принтер выполняет измерение напечатанных шаблонов. Пожалуйста, подождите.", {},
        kCancelContinueRu},
       {kEn, "Measuring", "The printer is measuring the printed templates. Please wait.", {}, kCancelContinueEn}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    // Kept in a variable because two answers look for the same page.
    const char* printing = e ? "Printing Template" : "Печать шаблона";
    calibration::auto_nozzle_offset::AutoNozzleCalibration alignment(storage_);
    // The first answer on the printing page also requires that the page offers "nozzle_press", so
    // the button is not pressed on a version of the page without it. After "continue" on the gap
    // page the run is back at the print, and PrintEnds takes the same subtitle to finish it.
    ExpectShown(Walk(alignment, {On(e ? "Start" : "Начало", "continue"), {ProfilePage, "continue"},
                                 {[&](const FullForm& f) { return f.layout.subtitle == printing && Offers(f, "nozzle_press"); },
                                  "nozzle_press"},
                                 On(e ? "Adjust the gap" : "Отрегулируйте зазор", "continue"),
                                 PrintEnds(printing)}),
                rows, code);
  }
}

// The start page is itself the profile choice here, so two rows and two answers cover the run:
// choose the profiles, then let the print end. Nothing is measured afterwards, and no answer
// follows the print.
TEST_F(TemplateTexts, AlignmentTemplate) {
  const std::vector<PageRow> rows = {
      {{"Печать шаблона совмещения", "Начало",
        "Будет напечатан шаблон для ручного совмещения сопел. Выберите пластики и скоростные режимы. Убедитесь, что в "
        "оба сопла заправлен материал.",
        {}, {"<house>", "Начать"}},
       {"Print Alignment Template", "Start",
        "A template for manual nozzle alignment will be printed. Select the material profiles and speed modes. Make "
        "sure both nozzles are loaded with material.",
        {}, {"<house>", "Start"}}},
      {{"Печать шаблона совмещения", "Идёт печать шаблона", "Дождитесь окончания печати.", {},
        {"Отменить", "Прижим сопла"}},
       {"Print Alignment Template", "Printing the template", "Wait for the print to finish.", {},
        {"Cancel", "Nozzle press"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    calibration::offset_template::PrintOffsetTemplate alignment(storage_);
    // The first answer goes by layout and needs no language; the printing page is found by its
    // subtitle, which does.
    ExpectShown(Walk(alignment, {{ProfilePage, "continue"}, PrintEnds(e ? "Printing the template" : "Идёт печать шаблона")}),
                rows, code);
  }
}

// The resonance compensation from its start to the result: a height out of range on the
// way, and both axes measured at the middle layer.
TEST_F(TemplateTexts, ResonanceCompensation) {
  // Seven rows against eight answers: the X page is answered twice, with the refused height and
  // then with "continue", but listed once.
  constexpr char kRu[] = "Настройка компенсации резонансов";
  constexpr char kEn[] = "Resonance Compensation Setup";
  // The labels of a measuring page, shared by the rows for X and Y.
  const std::vector<std::string> measure_ru = {"Отменить", "Продолжить", "Ввод", "Инструкция"};
  const std::vector<std::string> measure_en = {"Cancel", "Continue", "Input", "Instructions"};
  // "Печать шаблона" is the title of the profile page and the subtitle of the printing page.
  // PrintEnds compares subtitles, and the profile page's is empty, so it cannot take the one for
  // the other. In the result both axes read 45.1: X was left at its initial height after the
  // refused input, just as Y was never changed.
  const std::vector<PageRow> rows = {
      {{kRu, "Начало", "Для настройки компенсации резонансов будет напечатан калибровочный шаблон.", {},
        {"Отменить", "Начать"}},
       {kEn, "Start", "The printer will print a calibration template for resonance compensation setup.", {},
        {"Cancel", "Start"}}},
      {{"Печать шаблона", "", "Выберите профили материалов и скоростные режимы.", {}, {"<house>", "Продолжить"}},
       {"Print the template", "", "Select the material profiles and speed modes.", {}, {"<house>", "Continue"}}},
      {{kRu, "Печать шаблона",
        "Принтер печатает калибровочный шаблон. Дождитесь окончания печати, затем осмотрите стенки.", {},
        {"Отменить", "Прижим сопла"}},
       {kEn, "Print the template",
        "The printer is printing the calibration template. Wait for the print to finish, then inspect the walls.", {},
        {"Cancel", "Nozzle press"}}},
      {{kRu, "Замеряйте расстояние для X", "", {"Высота до участка"}, measure_ru},
       {kEn, "Measure the distance for X", "", {"Height to section"}, measure_en}},
      {{"Ошибка", "", "Введите высоту от 0.2 до 50.0 мм.", {}, {"Понятно"}},
       {"Error", "", "Enter a height from 0.2 to 50.0 mm.", {}, {"Got it"}}},
      {{kRu, "Замеряйте расстояние для Y", "", {"Высота до участка"}, measure_ru},
       {kEn, "Measure the distance for Y", "", {"Height to section"}, measure_en}},
      {{kRu, "Завершение",
        "Принтер применит частоты и тип шейпера, когда вы нажмете кнопку «Завершить».\n\nПолученное значение: X=45.1 "
        "Гц, Y=45.1 Гц\nТип шейпера: MZV",
        {}, {"Отменить", "Завершить"}},
       {kEn, "Finish",
        "The printer applies the frequencies and the shaper type when you press Finish.\n\nResulting value: X=45.1 Hz, "
        "Y=45.1 Hz\nShaper type: MZV",
        {}, {"Cancel", "Finish"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    const char* printing = e ? "Print the template" : "Печать шаблона";
    // Used for both answers on the X page, before and after the error notice.
    const char* x = e ? "Measure the distance for X" : "Замеряйте расстояние для X";
    calibration::resonance::ResonanceCompensation resonance(storage_);
    // The input sends 99, above the limit of 50.0 mm, which brings up the notice; "0" is the id of
    // its only button. Back on the X page, "continue" accepts the height that was there before,
    // and the Y page is accepted as it stands.
    ExpectShown(Walk(resonance, {On(e ? "Start" : "Начало", "continue"), {ProfilePage, "continue"}, PrintEnds(printing),
                                 On(x, "input_field:resonance_height_x:99"), OnTitle(e ? "Error" : "Ошибка", "0"),
                                 On(x, "continue"), On(e ? "Measure the distance for Y" : "Замеряйте расстояние для Y", "continue"),
                                 On(e ? "Finish" : "Завершение", "continue")}),
                rows, code);
  }
}

// The pressure-advance compensation up to its profile check, without a material profile
// for the printing nozzle: the notice names nozzle 1.
TEST_F(TemplateTexts, PressureAdvanceCompensation) {
  // The run stops at the notice about the missing profile, before any print, so the answers
  // contain no PrintEnds and the table has no printing page.
  constexpr char kRu[] = "Настройка компенсации давления";
  constexpr char kEn[] = "Pressure Compensation Setup";
  // The notice replaces the procedure's title with "Error" and has no subtitle, which is why its
  // answer goes by title.
  const std::vector<PageRow> rows = {
      {{kRu, "Начало",
        "Для настройки компенсации давления на платформе будет напечатан калибровочный шаблон. Убедитесь, что в сопло "
        "заправлен материал выбранного профиля.",
        {}, {"Отменить", "Начать"}},
       {kEn, "Start",
        "A calibration template will be printed on the platform. Make sure the selected material profile is loaded "
        "into the nozzle.",
        {}, {"Cancel", "Start"}}},
      {{"Печать шаблона", "", "Выберите профили материалов и скоростные режимы.", {}, {"<house>", "Продолжить"}},
       {"Print the template", "", "Select the material profiles and speed modes.", {}, {"<house>", "Continue"}}},
      {{"Ошибка", "", "На сопло 1 не назначен профиль материала. Выберите профиль и повторите.", {}, {"Понятно"}},
       {"Error", "", "No material profile is assigned to nozzle 1. Select a profile and try again.", {}, {"Got it"}}},
  };
  for (const std::string& code : Languages()) {
    InLocale in(code);
    const bool e = code == "EN";
    calibration::pressure_advance::PressureAdvanceCompensation pa(storage_);
    // The profile page is passed with "continue" and nothing chosen on it; the check comes after
    // that press, and closing the notice is the last answer of the walk.
    ExpectShown(Walk(pa, {On(e ? "Start" : "Начало", "continue"), {ProfilePage, "continue"},
                          OnTitle(e ? "Error" : "Ошибка", "0")}),
                rows, code);
  }
}

}  // namespace
}  // namespace varnod::modules::services::procedures::texts
