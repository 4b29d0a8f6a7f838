// Every notice that tells a failed module call: its description is the module's own
// message when the answer had one, and the screen's own text when it had none (a bare
// 500, as a module answers when one of its handlers throws, or a bare 409, or the request
// layer's text of a call of the module's own that it relays); never the text the request
// layer makes up for such an answer, nor the envelope "[:port/endpoint code message]"
// around a message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gui/screens/firmware_update/firmware_requests.h"
#include "gui/screens/logs/event_log.h"
#include "gui/screens/print/print.h"
#include "gui/screens/print/print_parameters.h"
#include "gui/screens/profiles/material_profile_options.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/profiles/material_profiles_import.h"
#include "gui/screens/screen_test_util.h"
#include "gui/screens/settings/theme_selector.h"
#include "gui/screens/standby.h"
#include "gui/screens/system/backup.h"
#include "gui/screens/system/reset.h"
#include "gui/screens/tasks/task_preview.h"
#include "gui/theme/theme.h"
#include "gui/widgets/input/numeric.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace fs = std::filesystem;
namespace si = screen_indexes;
using common::Json;
using namespace std::chrono_literals;
using screentest::TextsOf;
using sim::module_farm::Reply;

// Every module the rows reach, answering as it does when all goes well; each row makes
// one call fail.
constexpr char kScript[] = R"js({"modules": {
  "gcode-player": {"routes": [
    {"method": "POST", "path": "/", "body": {"reading_id": ""}},
    {"method": "PUT", "path": "/start", "body": {}},
    {"method": "PUT", "path": "/start_last", "body": null},
    {"method": "PUT", "path": "/pause", "body": null},
    {"method": "PUT", "path": "/cancel", "body": null},
    {"method": "GET", "path": "/playback_modifiers/print_parameters", "body": [
      {"id": "speed", "title": "Скорость", "unit": "%", "value": 100, "min": 10, "max": 300}]},
    {"method": "POST", "path": "/playback_modifiers/print_parameters", "body": null}]},
  "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                           "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/printer", "body": {"printer_type": 3, "print_volume": {"max_x": 200, "max_y": 200}}},
    {"method": "GET", "path": "/tools", "body": [{"id": 0}, {"id": 1}]},
    {"method": "GET", "path": "/heaters", "body": {"heaters": {}}}]},
  "storage-access": {"routes": [
    {"method": "GET", "path": "/", "body": {}},
    {"method": "GET", "path": "/gcode/recirculation", "body": {"value": 35}},
    {"method": "GET", "path": "/gcode/intake", "body": {"value": 60}}]},
  "settings": {"routes": [
    {"method": "GET", "path": "/settings", "body": [[{"ID": "night_mode", "Value": false},
                                                    {"ID": "screensaver_enabled", "Value": false}]]},
    {"method": "POST", "path": "/apply_setting", "body": null}]},
  "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": true}},
                               {"method": "PUT", "path": "/restore_from_model", "body": null}]},
  "usb-mounter": {"routes": [
    {"method": "GET", "path": "/current", "body": {"current_dir": ""}},
    {"method": "GET", "path": "/mounts", "body": {"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]}}]},
  "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata", "body": {"proivder": "Unknown", "checksum": "c0ffee"}}]},
  "time-calculator": {"routes": [
    {"method": "POST", "path": "/calculate_duraton_file", "body": "sess-1"},
    {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9}}]},
  "material-profiles": {"routes": [
    {"method": "POST", "path": "/get_profile", "body": {"path": "/m/materials/ABS.json", "profile": {
      "Name": "ABS", "ExtruderTemp": 240, "ZHopMm": 0.4}}},
    {"method": "POST", "path": "/get_profile_limits", "body": {"ZHopMm": {"Minimum": 0, "Maximum": 5.5, "Required": false}}},
    {"method": "PUT", "path": "/get_tool_profile", "body": {"path": "/m/builtin/PLA.json", "profile": {}}},
    {"method": "GET", "path": "/list", "body": [{"name": "ABS", "path": "/m/materials/ABS.json", "is_file": true}]},
    {"method": "PUT", "path": "/create_profile", "body": {"path": "/m/materials/ABS.json", "profile": {}}},
    {"method": "PUT", "path": "/delete", "body": {}},
    {"method": "POST", "path": "/export_profile", "body": {"name": "ABS.json", "data": "bXJm"}}]},
  "fs-rw": {"routes": [
    {"method": "PUT", "path": "/save", "body": {}},
    {"method": "POST", "path": "/list", "body": {"content": []}}]},
  "backup-manager": {"routes": [
    {"method": "GET", "path": "/calculateSpace", "body": {"settings": 1536, "materials": 2048, "printlists": 0}},
    {"method": "GET", "path": "/list_backups", "body": []},
    {"method": "POST", "path": "/backup", "body": {"files": []}},
    {"method": "PUT", "path": "/backup", "body": {"files": []}},
    {"method": "POST", "path": "/reset", "body": {"completed": ["eventLog"], "restartRequired": false}}]},
  "logger": {"routes": [
    {"method": "GET", "path": "/get_sessions", "raw": "{\"sessions\": []}"},
    {"method": "POST", "path": "/export", "body": {"file": "/nowhere/dravik-logs.zip"}}]},
  "update-manager": {"routes": [{"method": "GET", "path": "/firmware", "body": {}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})js";

// The words a module answers with in the rows where it gives its reason.
constexpr char kModuleWords[] = "модуль занят другой задачей";

// A module that relays a call of its own that got no answer passes on the request
// layer's text: as it is, or inside words of its own.
constexpr char kRelayedUnsent[] = R"(Error sending request: PUT "http://127.0.0.1:28731/drop": Connection)";
// Here the layer's text stands in the middle: words come first, then an envelope opening with
// "[:", then the text itself. A screen that looked only at the start of the message would take
// this for the module's own reason.
constexpr char kRelayedDeadline[] =
    R"(не удалось: [:28720//drop 500 Error sending request: POST "http://127.0.0.1:28720/drop": no answer before the call's deadline] )";

// What the failing call answers. The bare kinds carry a code and no message. The relayed kinds
// carry a message that must still be treated as none, so they lead to the row's fallback just like
// the bare ones. Only kOwnWords leads to withWords.
enum class Answer { kBare500, kBare409, kOwnWords, kRelayedUnsent, kRelayedDeadline };

// Name and path are independent: the profile rows pass "ABS" with "/m/materials/ABS.json", while
// the print row keeps the extension in the name.
modules::fs_rw::DirEntry File(const std::string& name, const std::string& path) {
  modules::fs_rw::DirEntry f;
  f.Name = name;
  f.Path = path;
  f.IsFile = true;
  return f;
}

// Declared ahead because of a circle: a row's drive takes the fixture by reference, and the
// fixture is parameterised by NoticeCase, which holds a row.
class ErrorTextNoticesTest;

// One notice: the call that fails, the notice it leads to, what its description says
// without the module's reason and with it, and how the user gets there.
struct NoticeRow {
  std::string name;
  // Together these name one route. The test replaces its reply before driving the screens and
  // afterwards checks that it was requested. The route need not be in kScript: "/get_cloud_dir"
  // gets its only reply from the test.
  std::string module, method, path;
  // Also the key by which the test finds the card, so it must match the screen's text exactly as
  // shown to the user.
  std::string subtitle;
  std::string fallback;
  // The default suits notices whose description is the bare reason. LogExport and FirmwareFile put
  // text of their own before it and override this.
  std::string withWords = kModuleWords;
  // Must lead as far as the failing call and may stop there, since the test itself waits for the
  // card. It runs with the failure already in place, so no earlier step may depend on that route
  // succeeding.
  std::function<void(ErrorTextNoticesTest&)> drive;
  // Cases() adds the two relayed answers to whatever stands here, so they are not to be listed
  // again: the same case name would then occur twice.
  std::vector<Answer> answers = {Answer::kBare500, Answer::kOwnWords};
  int wordsCode = 500;  // the code of the answer that carries the module's words
};

struct NoticeCase {
  // A copy, so that the parameter owns its strings and its drive after the vector from Rows() is
  // gone.
  NoticeRow row;
  Answer answer;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
  // failure would show the struct as raw bytes.
  friend void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.row.name; }
};

// Runs the real screens against simulated modules. ScreenFarmTest already brings the GoogleTest
// base, so the parameter comes in through WithParamInterface and not through TestWithParam, which
// would add a second one.
class ErrorTextNoticesTest : public screentest::ScreenFarmTest, public ::testing::WithParamInterface<NoticeCase> {
 public:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    // The hue shift belongs to the process and not to the fixture. It is remembered before any
    // screen exists and put back in TearDown, so that a case which changes it does not affect the
    // next.
    hue_ = theme::HueShift();
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // cases of one program apart: process 4321 uses notice-drive-4321-1, then notice-drive-4321-2.
    drive_ = fs::temp_directory_path() / ("notice-drive-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    fs::create_directories(drive_);
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      // A screen that a row or helper calls into is kept in a member as well as in the table. The
      // others are reached through the manager alone.
      standby_ = std::make_shared<StandbyScreen>(m);
      standby_->CheckPeriod = std::chrono::hours(1);  // no home check moves the user on
      preview_ = std::make_shared<TaskPreview>(m);
      parameters_ = std::make_shared<PrintParametersScreen>(m);
      profile_ = std::make_shared<MaterialProfilePreview>(m);
      options_ = std::make_shared<MaterialProfileOptions>(m);
      backup_ = std::make_shared<BackupScreen>(m);
      reset_ = std::make_shared<ResetScreen>(m);
      sessions_ = std::make_shared<LoggerSessionSelector>(m);
      table[si::kStandby] = standby_;
      table[si::kTaskPreview] = preview_;
      table[si::kPrint] = std::make_shared<Print>(m);
      table[si::kPrintParameters] = parameters_;
      table[si::kMaterialProfilePreview] = profile_;
      table[si::kMaterialProfileOptions] = options_;
      table[si::kMaterialProfilesCloud] = std::make_shared<MaterialProfilesCloud>(m);
      table[si::kThemeSelector] = std::make_shared<ThemeSelectorScreen>(m);
      table[si::kBackup] = backup_;
      table[si::kReset] = reset_;
      table[si::kLoggerSessionSelector] = sessions_;
    });
  }
  void TearDown() override {
    // The standby screen's temperature row polls until its tree is freed, which the
    // program's toolkit loop does at its end and frames driven by hand do not.
    glim_.ClearRoot();
    ScreenFarmTest::TearDown();
    theme::SetHueShift(hue_);
    // Takes along whatever a case left in the directory, and does not mind if the directory is
    // already missing.
    fs::remove_all(drive_);
  }

  // ---- What the rows do, as the user would ----
  void Show(ScreenIndex id, std::any data = {}) {
    // Rows that call RequestScreen themselves do not depend on arriving: they go straight on to
    // look for a card, which may come up before the screen changes or instead of it.
    sm_->RequestScreen(id, std::move(data));
    // A fatal assertion returns from this function only, not from its caller. That is why the
    // helpers return void and why callers wrap them in ASSERT_NO_FATAL_FAILURE: otherwise a row
    // would carry on from the wrong screen.
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == id; })) << id;
  }
  // Presses `button` on the question whose texts hold `text`.
  void Choose(const std::string& text, const std::string& button) {
    auto card = CardWith(text);
    // Stops before PressOn would be handed a null card, and names the question that never came.
    ASSERT_TRUE(card) << text;
    PressOn(card, button);
  }
  // Replaces the player's scripted status, which has an empty reading_id and no is_playing. Rows
  // set it before opening the screen that depends on it, so that the first status the screen sees
  // is already the wanted one.
  void SetPlayback(const char* status) { farm_->SetReply("gcode-player", "POST", "/", Reply{200, Json::parse(status), {}, {}}); }
  void Printing() { SetPlayback(R"({"is_playing": true, "reading_id": "r1"})"); }
  // Frames while the toolkit clock runs, until `done` holds: the pull-down polls on it.
  bool TicksUntil(const std::function<bool()>& done) {
    return FramesUntil([&] {
      // Each frame moves the toolkit clock on by a quarter of a second whatever the real time, so
      // a poll with a period of one second would come due after four frames.
      clock_.Advance(250ms);
      return done();
    });
  }
  std::shared_ptr<g::Button> PullDownButton(const std::string& label) {
    // The menu and its buttons may not exist yet. Null means "not there so far", which lets
    // TicksUntil ask again on the next frame.
    if (!sm_->pdMenu || !sm_->pdMenu->LongButtonsRoot()) return nullptr;
    for (const auto& e : sm_->pdMenu->LongButtonsRoot()->Elements) {
      if (auto b = screentest::ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  void OpenOptions() {
    Show(si::kMaterialProfileOptions, MaterialProfileOptionsRequest{File("ABS", "/m/materials/ABS.json")});
    // The delete button serves as the sign that the option list has been filled. Tapping straight
    // after Show could find no list at all.
    ASSERT_TRUE(FramesUntil([&] { return OptionButton("Удалить") != nullptr; }));
  }
  std::shared_ptr<g::Button> OptionButton(const std::string& label) {
    // Null both while the list is missing and when no row has the label, so one function serves
    // for waiting and for the assertion in TapOption.
    if (!options_->List()) return nullptr;
    for (const auto& e : options_->List()->Elements) {
      if (auto b = screentest::ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  void TapOption(const std::string& label) {
    auto b = OptionButton(label);
    ASSERT_TRUE(b) << label;
    // Calls the click handler directly, with the button as its own argument, so neither the layout
    // nor touch positions matter to the case.
    b->OnClickEvent(*b);
  }
  void ExportProfile() {
    ASSERT_NO_FATAL_FAILURE(OpenOptions());
    ASSERT_NO_FATAL_FAILURE(TapOption("Сохранить в файл"));
    std::shared_ptr<g::Button> drive;
    ASSERT_TRUE(FramesUntil([&] {
      // The drive list belongs to a chooser that opens some frames after the tap, so each
      // condition is looked at afresh on every frame. The script mounts a single drive, usb0, and
      // the first row is taken for it.
      const auto* chooser = options_->DriveChooser();
      if (!chooser->HasStarted() || !chooser->List() || chooser->List()->Elements.empty()) return false;
      // If the first element is no button the cast gives null and the wait goes on. The shared
      // pointer keeps the button alive for the click after the wait.
      drive = std::dynamic_pointer_cast<g::Button>(chooser->List()->Elements.front());
      return drive != nullptr;
    }));
    drive->OnClickEvent(*drive);
  }
  void ShowBackupSizes() {
    ASSERT_NO_FATAL_FAILURE(Show(si::kBackup));
    // Used by the rows whose failing call comes after the sizes. BackupSizes makes the size call
    // itself fail and therefore stops at Show.
    ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  }
  // The reset's button held for its two seconds, and the question confirmed.
  void ConfirmReset() {
    ASSERT_NO_FATAL_FAILURE(Show(si::kReset));
    reset_->pressStart();
    // The extra 0.1 s gives one frame more than the hold needs: two seconds take 20 frames of 0.1
    // and the loop makes 21, so rounding in the repeated addition cannot leave the hold just
    // short.
    for (double held = 0; held < kResetHoldSeconds + 0.1; held += 0.1) {
      sm_->frame(0.1, {800, 480});
      // Each renewal of the LEDs' lease comes back before the next frame, as on the printer.
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           reset_->Lease()->InFlight() && std::chrono::steady_clock::now() < until;) {
        // A frame of zero length lets the manager take in finished work without adding to the time
        // the button has been held.
        sm_->frame(0, {800, 480});
        std::this_thread::sleep_for(1ms);
      }
    }
    // The question is answered while the button is still down, and the release comes after it.
    ASSERT_NO_FATAL_FAILURE(Choose("Подтвердите сброс", "Сбросить"));
    reset_->pressEnd();
  }

  // ---- The screens and what the fixture keeps ----
  using ScreenFarmTest::FramesUntil;
  using ScreenFarmTest::farm_;
  using ScreenFarmTest::sm_;
  // Public, because the rows' lambdas are made in a free function and reach these members through
  // a reference to the fixture.
  std::shared_ptr<StandbyScreen> standby_;
  std::shared_ptr<TaskPreview> preview_;
  std::shared_ptr<PrintParametersScreen> parameters_;
  std::shared_ptr<MaterialProfilePreview> profile_;
  std::shared_ptr<MaterialProfileOptions> options_;
  std::shared_ptr<BackupScreen> backup_;
  std::shared_ptr<ResetScreen> reset_;
  std::shared_ptr<LoggerSessionSelector> sessions_;
  fs::path drive_;
  double hue_ = 0;
  // Static, since GoogleTest builds a new fixture object for each case: an ordinary member would
  // start from zero every time and give each case the same directory name.
  static inline std::atomic<int> runs_{0};
};

// Turns the kind of failure into the reply the simulated module gives. `words_code` matters to
// kOwnWords alone; the other kinds have fixed codes.
Reply AnswerOf(Answer answer, int words_code) {
  switch (answer) {
    case Answer::kBare500:
      // The body is an empty optional, so nothing accompanies the code and the screen has no
      // message to show.
      return Reply{500, std::nullopt, "", {}};
    case Answer::kBare409:
      return Reply{409, std::nullopt, "", {}};
    case Answer::kRelayedUnsent:
      // The relayed text comes in the same shape as a real reason, with initial_code and message.
      // Only the text itself tells the two apart.
      return Reply{500, Json{{"initial_code", 500}, {"message", kRelayedUnsent}}, {}, {}};
    case Answer::kRelayedDeadline:
      return Reply{500, Json{{"initial_code", 500}, {"message", kRelayedDeadline}}, {}, {}};
    case Answer::kOwnWords:
      break;
  }
  // The code stands both in the status and in the body. For CloudLibrary that is 409 in both
  // places, for the rows with the default it is 500.
  return Reply{words_code, Json{{"initial_code", words_code}, {"message", kModuleWords}}, {}, {}};
}

using T = ErrorTextNoticesTest;

// Designated initialisers must follow the order in which NoticeRow declares its fields, and a
// field left out keeps its default. A new notice needs a row here and nothing else, as long as its
// screens are in the fixture's table and its calls in kScript.
std::vector<NoticeRow> Rows() {
  // Kept in one place because both expected texts of LogExport begin with it: the fallback adds a
  // general reason, the other adds the module's words.
  const std::string logs_failed = "Не удалось сохранить логи: ";
  const std::string firmware_hint = "Подключите USB накопитель с файлом kplatform.bin в корневой папке устройства.";
  return {
      {.name = "PowerLossRestore",
       .module = "power-restore", .method = "PUT", .path = "/restore_from_model",
       .subtitle = "Не удалось восстановить печать",
       .fallback = "Повторите попытку или запустите печать заново.",
       .drive = [](T& t) {
         // The scripted status has no from_model. It is set here because the row goes on to choose
         // "От модели" in the second question.
         t.farm_->SetReply("power-restore", "GET", "/", Reply{200, Json{{"is_ready", true}, {"from_model", true}}, {}, {}});
         t.sm_->RequestScreen(si::kStandby, {});
         ASSERT_NO_FATAL_FAILURE(t.Choose("Продолжить печать задания?", "Продолжить"));
         ASSERT_NO_FATAL_FAILURE(t.Choose("Выберите режим продолжения печати", "От модели"));
       }},
      {.name = "PrintStart",
       .module = "gcode-player", .method = "PUT", .path = "/start",
       .subtitle = "Не удалось начать печать",
       .fallback = "Принтер не принял задание. Повторите попытку.",
       .drive = [](T& t) {
         screen_requests::TaskPreviewRequest job;
         job.File = File("JOB.GCODE", "/media/usb0/JOB.GCODE");
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kTaskPreview, job));
         // The script's PrintTime of 3725.9 is 1 hour, 2 minutes and 5.9 seconds, shown without
         // the seconds. Waiting for this text ensures that the preview has received the calculated
         // time before the print is started.
         ASSERT_TRUE(t.FramesUntil([&] { return t.preview_->TimeText() == "1 ч. 2 м."; }));
         t.preview_->beginStartPrint();
       },
       .answers = {Answer::kBare500, Answer::kBare409, Answer::kOwnWords}},
      {.name = "CopyFallback",
       .module = "gcode-player", .method = "PUT", .path = "/start_last",
       .subtitle = "Не удалось начать печать",
       .fallback = "Принтер не принял задание. Повторите попытку.",
       .drive = [](T& t) {
         // A playback that has ended with this reason makes the print screen offer to go on
         // without a copy, and accepting the offer is what sends "/start_last".
         t.SetPlayback(R"({"is_playing": false, "last_exit_reason": 507, "last_error": "нет места"})");
         t.sm_->RequestScreen(si::kPrint, {});
         ASSERT_NO_FATAL_FAILURE(t.Choose("Недостаточно места для копии", "Печать без копирования"));
       }},
      {.name = "PullDownCancel",
       .module = "gcode-player", .method = "PUT", .path = "/cancel",
       .subtitle = "Не удалось отменить печать",
       .fallback = "Повторите попытку.",
       .drive = [](T& t) {
         // Set before the screen is shown, since the cancel button is looked for in a menu that
         // follows the player's status.
         t.Printing();
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kMonitoring));
         ASSERT_TRUE(t.TicksUntil([&] { return t.PullDownButton("Отменить печать") != nullptr; }));
         auto cancel = t.PullDownButton("Отменить печать");
         cancel->OnClickEvent(*cancel);
         ASSERT_NO_FATAL_FAILURE(t.Choose("Остановить печать задания?", "Да"));
       }},
      {.name = "NightMode",
       .module = "settings", .method = "POST", .path = "/apply_setting",
       .subtitle = "Не удалось переключить ночной режим",
       .fallback = "Повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kMonitoring));
         auto night = t.sm_->pdMenu->NightModeButton();
         ASSERT_TRUE(night);
         night->OnClickEvent(*night);
       }},
      {.name = "PauseOffer",
       .module = "gcode-player", .method = "PUT", .path = "/pause",
       .subtitle = "Не удалось приостановить печать",
       .fallback = "Печать продолжается. Повторите попытку.",
       .drive = [](T& t) {
         t.Printing();
         // The continuation is empty because each answer of this row makes the pause fail, so
         // there is nothing to go on to.
         t.sm_->offerPrintPause("Сервисные операции доступны только в состоянии паузы.", [] {});
         ASSERT_NO_FATAL_FAILURE(t.Choose("Приостановить печать?", "Подтвердить"));
       }},
      {.name = "PrintParameter",
       .module = "gcode-player", .method = "POST", .path = "/playback_modifiers/print_parameters",
       .subtitle = "Не удалось изменить параметр",
       .fallback = "Значение не изменено. Повторите попытку.",
       .drive = [](T& t) {
         t.Printing();
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kPrintParameters));
         ASSERT_TRUE(t.FramesUntil([&] { return !t.parameters_->Scroll()->Elements.empty(); }));
         // The script offers one parameter, "speed", so the first element is its row. The wait
         // above keeps this index from reaching into an empty list.
         auto row = std::dynamic_pointer_cast<g::Button>(t.parameters_->Scroll()->Elements[0]);
         row->OnClickEvent(*row);
         ASSERT_TRUE(t.FramesUntil([&] { return t.parameters_->Editor() && t.parameters_->Editor()->HasStarted(); }));
         // Nothing is typed: confirming the keypad as it opened is enough to send the value.
         t.parameters_->Editor()->finalizeInput();
       }},
      {.name = "BackupSizes",
       .module = "backup-manager", .method = "GET", .path = "/calculateSpace",
       .subtitle = "Ошибка резервной копии",
       .fallback = "Не удалось рассчитать размер резервной копии. Повторите попытку.",
       .drive = [](T& t) { ASSERT_NO_FATAL_FAILURE(t.Show(si::kBackup)); },
       .answers = {Answer::kBare500, Answer::kBare409, Answer::kOwnWords}},
      {.name = "BackupSave",
       .module = "backup-manager", .method = "POST", .path = "/backup",
       .subtitle = "Ошибка резервной копии",
       .fallback = "Резервная копия не сохранена. Проверьте накопитель и повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.ShowBackupSizes());
         // The flag picks the direction: false leads to the POST that saves a backup, true, as in
         // BackupList, to the list of those on the drive.
         t.backup_->onDriveChosen("/media/usb0", false);
       },
       .answers = {Answer::kBare500, Answer::kBare409, Answer::kOwnWords}},
      {.name = "BackupList",
       .module = "backup-manager", .method = "GET", .path = "/list_backups",
       .subtitle = "Ошибка резервной копии",
       .fallback = "Не удалось прочитать резервные копии на накопителе. Повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.ShowBackupSizes());
         t.backup_->onDriveChosen("/media/usb0", true);
       }},
      {.name = "BackupRestore",
       .module = "backup-manager", .method = "PUT", .path = "/backup",
       .subtitle = "Ошибка резервной копии",
       .fallback = "Резервная копия не загружена. Повторите попытку.",
       .drive = [](T& t) { ASSERT_NO_FATAL_FAILURE(t.Show(si::kBackup, LoadRequest{"/media/usb0", "01-01-2025"})); }},
      {.name = "DataReset",
       .module = "backup-manager", .method = "POST", .path = "/reset",
       .subtitle = "Ошибка сброса",
       .fallback = "Сброс не завершён. Повторите попытку.",
       .drive = [](T& t) { ASSERT_NO_FATAL_FAILURE(t.ConfirmReset()); },
       .answers = {Answer::kBare500, Answer::kBare409, Answer::kOwnWords}},
      {.name = "ProfileExport",
       .module = "material-profiles", .method = "POST", .path = "/export_profile",
       .subtitle = "Не получилось сохранить профиль",
       .fallback = "Проверьте накопитель и повторите попытку.",
       .drive = [](T& t) { ASSERT_NO_FATAL_FAILURE(t.ExportProfile()); }},
      {.name = "ProfileExportWrite",
       .module = "fs-rw", .method = "PUT", .path = "/save",
       .subtitle = "Не получилось сохранить профиль",
       .fallback = "Проверьте накопитель и повторите попытку.",
       .drive = [](T& t) { ASSERT_NO_FATAL_FAILURE(t.ExportProfile()); }},
      {.name = "ProfileDelete",
       .module = "material-profiles", .method = "PUT", .path = "/delete",
       .subtitle = "Не получилось удалить исходный файл",
       .fallback = "Повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.OpenOptions());
         ASSERT_NO_FATAL_FAILURE(t.TapOption("Удалить"));
         ASSERT_NO_FATAL_FAILURE(t.Choose("Вы уверены?", "Да"));
       }},
      {.name = "ProfileImportOpen",
       .module = "material-profiles", .method = "POST", .path = "/get_profile",
       .subtitle = "Не удалось открыть профиль",
       .fallback = "Проверьте файл профиля и повторите попытку.",
       .drive = [](T& t) {
         // The profile cannot be read in this row, so the preview is requested without waiting for
         // it to become the current screen.
         t.sm_->RequestScreen(si::kMaterialProfilePreview,
                              MaterialProfilePreviewRequest{File("bad", "/media/usb0/bad.json"), true});
       }},
      {.name = "ProfileValueSave",
       .module = "material-profiles", .method = "PUT", .path = "/create_profile",
       .subtitle = "Не удалось сохранить профиль",
       .fallback = "Профиль не сохранен. Повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(
             t.Show(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{File("ABS", "/m/materials/ABS.json"), false}));
         std::shared_ptr<g::Button> row;
         ASSERT_TRUE(t.FramesUntil([&] {
           if (!t.profile_->List()) return false;
           for (const auto& e : t.profile_->List()->Elements) {
             // Keeps the first match and leaves it alone for the remaining elements. The value
             // behind the row is ZHopMm, which the script sets to 0.4 within limits of 0 to 5.5.
             if (!row) row = screentest::ButtonWithText(e, "Z-прыжок");
           }
           return row != nullptr;
         }));
         row->OnClickEvent(*row);
         widgets::input::InputReal* keypad = nullptr;
         ASSERT_TRUE(t.FramesUntil([&] {
           // Read again on each frame, as the cast gives null until a keypad of this type is
           // armed. The pointer is not owned here, so it is used at once, with no frame in
           // between.
           keypad = dynamic_cast<widgets::input::InputReal*>(t.profile_->Editor());
           return keypad && keypad->HasStarted();
         }));
         keypad->finalizeInput();
       }},
      {.name = "CloudLibrary",
       .module = "material-profiles", .method = "POST", .path = "/get_cloud_dir",
       .subtitle = "Не удалось получить список профилей",
       .fallback = "Проверьте подключение к интернету и повторите попытку.",
       .drive = [](T& t) { t.sm_->RequestScreen(si::kMaterialProfilesCloud, {}); },
       // The cloud's notice keeps a refusal's words only (4xx).
       .answers = {Answer::kBare500, Answer::kBare409, Answer::kOwnWords},
       .wordsCode = 409},
      {.name = "ThemeSave",
       .module = "settings", .method = "POST", .path = "/apply_setting",
       .subtitle = "Не удалось сохранить тему",
       .fallback = "Повторите попытку.",
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kThemeSelector));
         // The fixture keeps no member for this screen, so it is taken from the manager. The check
         // that follows covers both a failed cast and a list too short for index 3.
         auto* screen = dynamic_cast<ThemeSelectorScreen*>(t.sm_->CurrentScreen());
         ASSERT_TRUE(screen && screen->Swatches().size() > 3);
         auto swatch = screen->Swatches()[3];
         swatch->OnClickEvent(*swatch);
       }},
      {.name = "LogExport",
       .module = "logger", .method = "POST", .path = "/export",
       .subtitle = "Журнал событий",
       .fallback = logs_failed + "сервер принтера не смог записать архив",
       .withWords = logs_failed + kModuleWords,
       .drive = [](T& t) {
         ASSERT_NO_FATAL_FAILURE(t.Show(si::kLoggerSessionSelector));
         t.sessions_->exportLogs(t.drive_.string());
       }},
      {.name = "FirmwareFile",
       .module = "update-manager", .method = "GET", .path = "/firmware",
       .subtitle = "Не удалось подготовить обновление.",
       .fallback = firmware_hint,
       .withWords = firmware_hint + "\n" + kModuleWords,
       .drive = [](T& t) {
         // Calls the request function directly, with a client aimed at the simulated module's
         // port, so no screen has to be opened first.
         requestUpdate(*t.sm_, modules::update_manager::UpdateManagerApiClient{t.farm_->PortOf("update-manager")});
       }},
  };
}

std::vector<NoticeCase> Cases() {
  std::vector<NoticeCase> out;
  for (const auto& row : Rows()) {
    // A row with the default answers gives four cases, two from here and two from the loop below.
    // A row that adds kBare409 gives five.
    for (const auto answer : row.answers) out.push_back({row, answer});
    // Every notice: the layer's texts a module relays are no words of that module.
    for (const auto answer : {Answer::kRelayedUnsent, Answer::kRelayedDeadline}) out.push_back({row, answer});
  }
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<NoticeCase>& info) {
  // The last branch stands for kOwnWords. A new Answer value needs a branch of its own, or it
  // would share the name "ModulesWords" and GoogleTest would refuse the duplicate.
  const char* answer = info.param.answer == Answer::kBare500          ? "Bare500"
                       : info.param.answer == Answer::kBare409        ? "Bare409"
                       : info.param.answer == Answer::kRelayedUnsent  ? "RelayedUnsentCall"
                       : info.param.answer == Answer::kRelayedDeadline ? "RelayedDeadline"
                                                                      : "ModulesWords";
  // Gives names such as PrintStart_Bare409. GoogleTest accepts only letters, digits and
  // underscores in them, so row names must keep to these and be unique.
  return info.param.row.name + "_" + answer;
}

TEST_P(ErrorTextNoticesTest, TheNoticeShowsTheModulesWordsOrItsOwnText) {
  const NoticeRow& row = GetParam().row;
  const Answer answer = GetParam().answer;
  // The failure is put in place before the row is driven, because some screens make the call as
  // soon as they open.
  farm_->SetReply(row.module, row.method, row.path, AnswerOf(answer, row.wordsCode));
  ASSERT_NO_FATAL_FAILURE(row.drive(*this));
  auto card = CardWith(row.subtitle);
  ASSERT_TRUE(card) << "no notice " << row.subtitle;
  // A card with the right subtitle is not proof enough, as the backup rows all share "Ошибка
  // резервной копии". The recorded request shows that the intended call was made.
  EXPECT_FALSE(farm_->Requests(row.module, row.method, row.path).empty()) << "the failing call was not made";
  const auto texts = TextsOf(card);
  // Relayed answers expect the fallback although they had a message. For LogExport the fallback
  // and withWords share their opening and differ only in what follows it.
  const std::string& want = answer == Answer::kOwnWords ? row.withWords : row.fallback;
  // Compares whole strings, so words that are still wrapped in an envelope or followed by a code
  // do not count as a match.
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), want) != texts.end())
      << "want " << want << " among " << ::testing::PrintToString(texts);
  // Looks through every text of the card and not just the description, since a leaked text could
  // stand beside the right one. "[:" is how the envelope begins, as in kRelayedDeadline.
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("Unknown error happened"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error sending request"), std::string::npos) << text;
    EXPECT_EQ(text.find("[:"), std::string::npos) << text;
  }
}

// With CaseName the cases of one notice can be run alone, for example with
// --gtest_filter=*CloudLibrary*.
INSTANTIATE_TEST_SUITE_P(Notices, ErrorTextNoticesTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace varnod::gui::screens
