// The firmware update screen against the real update manager (its files in a private
// folder, the system-manager stand-in installing, the firmware-service stand-in over
// TLS serving downloads, stand-ins for the USB mounter and the print player), and, for
// what the real module cannot be made to do on cue (a progress poll that fails, a
// cancel that is never answered or fails), against a scripted update manager; and
// opened while the resolver never answers.
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/format.h"
#include "gui/screens/firmware_update/firmware_update.h"
#include "gui/screens/screen_test_util.h"
#include "gui/testing/silent_peer.h"
#include "gui/testing/wait.h"
#include "server/core/requests/request_error.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/update_manager/module/test_support.h"
#include "server/modules/update_manager/module/update_manager.h"
#include "sim/firmware_service/firmware_service.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace fs = std::filesystem;
using common::Json;
using screentest::BlankScreen;
using screentest::ButtonWithText;
using screentest::TextsOf;
using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += common::Sprintf("%02x", static_cast<int>(c));
  return out;
}

common::Error RequestFailure(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.ToError();
}

TEST(FirmwareUpdateTexts, VersionLabelsPercentagesAndErrorTexts) {
  const struct {
    const char* category;
    const char* label;
  } labels[] = {{"Stable", "7.3.1"}, {"", "7.3.1"}, {"beta", "7.3.1 (beta)"}, {"stable", "7.3.1 (stable)"}};
  for (const auto& c : labels) EXPECT_EQ(firmwareVersionLabel({"id", "7.3.1", c.category}), c.label) << c.category;

  const struct {
    std::int64_t downloaded, total;
    double percent;
  } shares[] = {{0, 0, 0}, {100, 0, 0}, {100, -1, 0}, {512, 1024, 50}, {2048, 1024, 100}, {-5, 1024, 0}};
  for (const auto& c : shares) {
    um::DownloadState s;
    s.downloaded = c.downloaded;
    s.total = c.total;
    EXPECT_EQ(firmwareDownloadPercent(s), c.percent) << c.downloaded << "/" << c.total;
  }

  um::HeaderData h;
  h.SW = 0x7203;
  EXPECT_EQ(firmwareVersionText(h), "7.2.3");
  h.SW = 0x7A10;
  EXPECT_EQ(firmwareVersionText(h), "7.10.16");
  h.SW = 0xFFFF7203;  // bits above the version are not part of it
  EXPECT_EQ(firmwareVersionText(h), "7.2.3");

  const std::string fallback = "fallback";
  EXPECT_EQ(requestErrorMessage(RequestFailure(409, "busy now"), fallback), "busy now");
  EXPECT_EQ(requestErrorMessage(RequestFailure(404, ""), fallback), fallback);
  EXPECT_EQ(requestErrorMessage(RequestFailure(500, "internal"), fallback), fallback);
  EXPECT_EQ(requestErrorMessage(common::Error("connection refused"), fallback), fallback);
  EXPECT_EQ(requestErrorMessage(common::Errorf(common::ErrorKind{"wrap"}, "start: %w", RequestFailure(400, "bad file")),
                                fallback),
            "bad file");
}

class FirmwareUpdateTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    base_ = fs::temp_directory_path() / ("gui-firmware-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    usb_ = (base_ / "usb").string();
    fs::create_directories(usb_);
    fs::create_directories(base_ / "cert");
    ASSERT_TRUE(manager_.Start());
    modules::dravik_manager::SetDefaultAddressForTesting(manager_.address());
    modules_ = std::make_unique<modules::testing::FakeModules>();
    modules_->Add("usb-mounter").GET("/current", [this](webengine::Context& c) {
      c.JSON(200, {{"current_dir", usb_}});
    });
    modules_->Add("gcode-player").POST("/", [this](webengine::Context& c) {
      c.JSON(200, {{"is_paused", false}, {"reading_id", printing_.load() ? "job-1" : ""}});
    });
    auto ok = [](webengine::Context& c) { c.Status(200); };
    modules_->Add("led-manager").PUT("/effect", ok);
    modules_->Add("meridan-connect").PUT("/updating", ok);
  }
  void TearDown() override {
    release_.Fire();
    if (sm_) sm_->Stop();
    screen_.reset();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    sm_.reset();
    module_.reset();
    service_.reset();
    modules_.reset();
    modules::dravik_manager::SetDefaultAddressForTesting("");
    fs::remove_all(base_);
    ToolkitTest::TearDown();
  }

  // The real module, with the firmware service stand-in as its online service.
  void StartRealModule() {
    service_ = std::make_unique<sim::firmware_service::FirmwareServiceSim>((base_ / "cert").string());
    ASSERT_TRUE(service_->Start());
    env::Environment env;
    env.Storage.TempPath = (base_ / "tmp/").string();
    env.Printer.Serial = "SN-40";
    env.BuildMetadata.Version = "7.2.0";
    modules::update_manager::UpdateManagerOptions o;
    o.online = modules::update_manager::OnlineSettings{service_->BaseUrl(), service_->CaFile()};
    // No printer behind the module: nothing to hold or switch off.
    o.holdPrinter = [] { return common::Ok(); };
    o.releasePrinter = [] { return common::Ok(); };
    o.disableHeaters = [] { return common::Ok(); };
    o.sleep = [](std::chrono::nanoseconds) {};
    module_ = std::make_unique<modules::update_manager::UpdateManager>(o);
    module_->Start(0, env);
    modules_->AddDead(um::kModuleName, module_->Port());
  }
  // A scripted update manager: the test writes its routes.
  webengine::RouteGroup ScriptedModule() { return modules_->Add(um::kModuleName); }
  // A scripted update manager that offers 7.3.1 and downloads it for as long as the test
  // keeps `running_`; the test adds the cancel.
  webengine::RouteGroup ScriptedDownload() {
    auto routes = ScriptedModule();
    routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
    routes.GET("/online/firmwares", [](webengine::Context& c) {
      c.JSON(200, Json(std::vector<um::RemoteFirmware>{{"a", "7.3.1", ""}}));
    });
    routes.POST("/online/download", [this](webengine::Context& c) {
      running_ = true;
      c.Status(200);
    });
    routes.GET("/online/download", [this](webengine::Context& c) {
      um::DownloadState s;
      s.busy = running_.load();
      c.JSON(200, Json(s));
    });
    return routes;
  }

  void StartScreen() {
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = blank_;
      screen_ = std::make_shared<FirmwareUpdateScreen>(m);
      screen_->timings.pollEvery = 20ms;
      AddFirmwareUpdateScreens(table, m);
      table[si::kFirmwareUpdate] = screen_;
      return table;
    };
    sm_->Start(800, 480);
    Enter();
  }
  void Enter() {
    sm_->RequestScreen(si::kFirmwareUpdate, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kFirmwareUpdate; }));
  }

  void Frame() { sm_->frame(0.016, {800, 480}); }
  bool FramesUntil(const std::function<bool()>& done, std::chrono::seconds within = 15s) {
    return testkit::Eventually([&] { Frame(); return done(); }, within, 5ms);
  }
  // The non-empty texts of the list (a settings row's value text is empty).
  std::vector<std::string> Rows() {
    auto all = screentest::RowTexts(screen_->Scroll());
    std::erase(all, std::string());
    return all;
  }
  bool RowsAre(const std::vector<std::string>& rows) {
    return FramesUntil([&] { return Rows() == rows; });
  }
  void TapRow(const std::string& label) {
    auto b = ButtonWithText(screen_->Scroll(), label);
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  std::string HintText() { return screen_->Hint() ? screen_->Hint()->Value : ""; }
  bool RetryShown() { return screen_->Retry() && screen_->Retry()->GetOpacity() == 1; }
  // The notification on screen once its texts hold `text`, else null. A card that is
  // sliding away after a press does not count: it takes no more presses.
  g::ElementPtr CardWith(const std::string& text) {
    g::ElementPtr card;
    const bool shown = FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      return sm_->notify.IsActive() && Has(TextsOf(card), text);
    });
    return shown ? card : nullptr;
  }
  void PressOn(const g::ElementPtr& card, const std::string& label) {
    auto b = ButtonWithText(card, label);
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  std::vector<sim::sysmgr::Recorded> Installs(const std::string& cmd, std::size_t n = 1) {
    std::vector<sim::sysmgr::Recorded> got;
    FramesUntil([&] { return (got = manager_.Requests(cmd)).size() >= n; });
    return got;
  }
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : modules_->Calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  // The body of the last call named `call` ("<module> <METHOD> <path>").
  std::string LastBody(const std::string& call) {
    const auto calls = modules_->Calls();
    const auto bodies = modules_->Bodies();
    for (std::size_t i = calls.size(); i-- > 0;) {
      if (calls[i] == call && i < bodies.size()) return bodies[i];
    }
    return "";
  }

  fs::path base_;
  std::string usb_;
  std::atomic<bool> printing_{false};
  // What the scripted module's routes count and wait for.
  std::atomic<int> calls_{0};
  std::atomic<int> failing_{0};  // progress polls left to fail
  std::atomic<int> polls_{0};
  std::atomic<bool> running_{false};  // a scripted download runs
  common::Signal release_;
  sim::sysmgr::SystemManagerSim manager_{{}};
  std::unique_ptr<modules::testing::FakeModules> modules_;
  std::unique_ptr<sim::firmware_service::FirmwareServiceSim> service_;
  std::unique_ptr<modules::update_manager::UpdateManager> module_;
  g::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
  std::shared_ptr<FirmwareUpdateScreen> screen_;
};

const std::string kOnline = "Скачать через интернет";
const std::string kUsb = "Использовать файл на USB-накопителе";

// The USB file's version is asked about; "Отменить" sends nothing, "Продолжить" hands
// the drive's file to the system manager. The overlay found on the drive gets its row;
// while that installation runs the module refuses the overlay, in words the card shows.
TEST_F(FirmwareUpdateTest, TheUsbFileIsInstalledAfterItsConfirmation) {
  const std::string image = modules::update_manager::test_files::FirmwareFile(7, 2, 3);
  modules::update_manager::test_files::WriteBytes(usb_ + "/kplatform.bin", image);
  modules::update_manager::test_files::WriteBytes(usb_ + "/koverlay-fix.bin", modules::update_manager::test_files::FirmwareFile(7, 2, 0));
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  EXPECT_EQ(HintText(), "Выберите способ обновления");
  ASSERT_TRUE(RowsAre({"Наложить оверлей «fix»", kOnline, kUsb})) << testing::PrintToString(Rows());
  EXPECT_FALSE(RetryShown());

  ASSERT_NO_FATAL_FAILURE(TapRow(kUsb));
  auto card = CardWith("Версия 7.2.3");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Вы уверены, что хотите продолжить?"));
  PressOn(card, "Отменить");
  ASSERT_NO_FATAL_FAILURE(TapRow(kUsb));
  card = CardWith("Версия 7.2.3");
  ASSERT_TRUE(card);
  EXPECT_TRUE(manager_.Requests("update software").empty()) << "a declined question installs nothing";
  PressOn(card, "Продолжить");
  EXPECT_TRUE(CardWith("Установка 7.2.3"));
  auto installs = Installs("update software");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].file_sha256, Sha256Hex(image)) << "the drive's bytes are what is installed";

  ASSERT_NO_FATAL_FAILURE(TapRow("Наложить оверлей «fix»"));
  card = CardWith("Оверлей fix");
  ASSERT_TRUE(card);
  PressOn(card, "Продолжить");
  card = CardWith(modules::update_manager::kBusy);
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Не удалось запустить наложение оверлея."));
  EXPECT_TRUE(manager_.Requests("install overlay").empty());
}

TEST_F(FirmwareUpdateTest, TheOverlayIsInstalledAfterItsConfirmation) {
  modules::update_manager::test_files::WriteBytes(usb_ + "/koverlay-fix.bin", modules::update_manager::test_files::FirmwareFile(7, 2, 0));
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_TRUE(RowsAre({"Наложить оверлей «fix»", kOnline, kUsb})) << testing::PrintToString(Rows());
  ASSERT_NO_FATAL_FAILURE(TapRow("Наложить оверлей «fix»"));
  auto card = CardWith("Оверлей fix");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Вы уверены, что хотите продолжить?\nПринтер заменит файлы ПО и перезапустит интерфейс."));
  PressOn(card, "Продолжить");
  EXPECT_TRUE(CardWith("Установка fix"));
  auto installs = Installs("install overlay");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].request.value("filepath", ""), usb_ + "/koverlay-fix.bin");
}

// An install that the module refuses shows the module's own words; one it cannot be
// asked about shows the fallback.
TEST_F(FirmwareUpdateTest, ARefusedInstallShowsTheModulesMessage) {
  auto um_routes = ScriptedModule();
  um::Firmware usb{"", usb_ + "/kplatform.bin", {}};
  usb.header.SW = 0x7203;
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  um_routes.GET("/firmware", [usb](webengine::Context& c) { c.JSON(200, Json(usb)); });
  um_routes.POST("/update", [this](webengine::Context& c) {
    if (calls_++ == 0) {
      c.JSON(409, Json::parse(requests::RequestError{409, "An update or download is already in progress.", {}, nullptr}.JsonText()));
    } else {
      c.JSON(404, Json::parse(requests::RequestError{404, "", {}, nullptr}.JsonText()));
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  for (const char* shown : {"An update or download is already in progress.",
                            "Не удалось запустить обновление. Проверьте файл и повторите попытку."}) {
    ASSERT_NO_FATAL_FAILURE(TapRow(kUsb));
    auto card = CardWith("Версия 7.2.3");
    ASSERT_TRUE(card);
    PressOn(card, "Продолжить");
    card = CardWith(shown);
    ASSERT_TRUE(card) << shown;
    EXPECT_TRUE(Has(TextsOf(card), "Не удалось запустить обновление."));
    PressOn(card, "Закрыть");
  }
}

// A question that a later notice replaced is never answered: its task ends with it
// instead of waiting for ever, and nothing is installed.
TEST_F(FirmwareUpdateTest, AConfirmationReplacedByALaterNoticeEndsItsTask) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  um::Firmware fw{"", "/x/kplatform.bin", {}};
  fw.header.SW = 0x7305;
  auto api = um::CreateUpdateManagerApiClient();
  auto done = std::make_shared<std::atomic<bool>>(false);
  widgets::tasks::Start("test confirm", [&sm = *sm_, api, fw, done] {
    confirmFirmwareUpdate(sm, api, fw);
    *done = true;
  });
  ASSERT_TRUE(CardWith("Версия 7.3.5"));
  sm_->QueueNotify({"Уведомление", "Во время печати это недоступно", "", {"Ок"}, nullptr});
  EXPECT_TRUE(FramesUntil([&] { return done->load(); }, 5s)) << "the question's task still waits";
  EXPECT_TRUE(Calls("update-manager POST /update").empty());
}

// The list, a download followed to its end, and the installation asked at once and again
// on every "Установить".
TEST_F(FirmwareUpdateTest, AnOnlineDownloadShowsItsProgressAndAsksToInstall) {
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  const std::string image = modules::update_manager::test_files::FirmwareFile(7, 3, 1, 256 * 1024);
  service_->Offer({"new", "7.3.1", "Stable", image, std::nullopt});
  service_->Offer({"old", "7.2.5", "beta", modules::update_manager::test_files::FirmwareFile(7, 2, 5), std::nullopt});
  service_->SetStall(true);
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_TRUE(RowsAre({kOnline, kUsb}));
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  EXPECT_EQ(HintText(), "Выберите версию");
  ASSERT_TRUE(RowsAre({"7.3.1", "7.2.5 (beta)"})) << testing::PrintToString(Rows());

  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  EXPECT_EQ(screen_->View(), kFirmwareDownloadView);
  EXPECT_EQ(HintText(), "Скачивание версии. Пожалуйста, подождите");
  ASSERT_TRUE(screen_->Percent());
  EXPECT_EQ(screen_->InstallLabel()->Value, "Отменить");
  // The stand-in holds the transfer after its first 64 KiB, which the module counts once
  // a whole piece is in: the view follows the running download at 0%.
  um::UpdateManagerApiClient client{module_->Port()};
  ASSERT_TRUE(FramesUntil([&] { auto s = client.GetDownload(); return s && s->busy && s->total > 0; }));
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(screen_->Percent()->Value, "0%");
  EXPECT_EQ(screen_->View(), kFirmwareDownloadView);
  service_->Release();

  auto card = CardWith("Версия 7.3.1");
  ASSERT_TRUE(card) << "the installation is asked without a tap";
  EXPECT_EQ(HintText(), "Прошивка загружена");
  EXPECT_EQ(screen_->Percent()->Value, "100%");
  EXPECT_EQ(screen_->InstallLabel()->Value, "Установить");
  PressOn(card, "Отменить");
  for (int i = 0; i < 2; ++i) {
    screen_->Install()->OnClickEvent(*screen_->Install());
    card = CardWith("Версия 7.3.1");
    ASSERT_TRUE(card) << "tap " << i;
    PressOn(card, i == 0 ? "Отменить" : "Продолжить");
  }
  auto installs = Installs("update software");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].file_sha256, Sha256Hex(image));
}

// The screen is left while a download runs: it goes on; on the way back the online row
// goes straight to it. "Отменить" cancels it and shows the cached list at once.
TEST_F(FirmwareUpdateTest, ADownloadOutlivesTheVisitAndIsPickedUpAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  service_->Offer({"new", "7.3.1", "", modules::update_manager::test_files::FirmwareFile(7, 3, 1, 256 * 1024), std::nullopt});
  service_->SetStall(true);
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  um::UpdateManagerApiClient client{module_->Port()};
  ASSERT_TRUE(FramesUntil([&] { auto s = client.GetDownload(); return s && s->busy && s->total > 0; }));

  sm_->RequestScreen(si::kAboutPrinter, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kAboutPrinter; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.GetDownload()->busy) << "leaving the screen leaves the download running";

  ASSERT_NO_FATAL_FAILURE(Enter());
  ASSERT_TRUE(RowsAre({kOnline, kUsb}));
  const auto listed = service_->Requests().size();
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(FramesUntil([&] { return screen_->View() == kFirmwareDownloadView; }));
  EXPECT_TRUE(screen_->Busy());
  EXPECT_EQ(HintText(), "Скачивание версии. Пожалуйста, подождите");
  EXPECT_EQ(service_->Requests().size(), listed) << "no new version list was asked for";

  // "Отменить": this visit has no list yet, so it is loaded, without looking for the
  // download being cancelled (which would lead straight back into it).
  screen_->Install()->OnClickEvent(*screen_->Install());
  EXPECT_EQ(screen_->View(), kFirmwareVersionsView);
  EXPECT_TRUE(screen_->Canceling());
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  EXPECT_TRUE(FramesUntil([&] { return !screen_->Canceling(); })) << "the module confirms the cancel";
  EXPECT_TRUE(FramesUntil([&] { auto s = client.GetDownload(); return s && !s->busy; }));
  service_->Release();
}

// Progress polls that fail: two in a row go unseen, the third is the download's error.
TEST_F(FirmwareUpdateTest, OnlyTheThirdFailedPollInARowShowsTheDownloadError) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  um_routes.GET("/online/firmwares", [](webengine::Context& c) {
    c.JSON(200, Json(std::vector<um::RemoteFirmware>{{"a", "7.3.1", "Stable"}}));
  });
  um_routes.POST("/online/download", [this](webengine::Context& c) {
    running_ = true;
    c.Status(200);
  });
  um_routes.GET("/online/download", [this](webengine::Context& c) {
    ++polls_;
    if (!running_) {
      c.JSON(200, Json(um::DownloadState{}));
      return;
    }
    if (failing_ > 0) {
      --failing_;
      c.JSON(503, Json::parse(requests::RequestError{503, "down", {}, nullptr}.JsonText()));
      return;
    }
    um::DownloadState s;
    s.busy = true;
    s.downloaded = 512;
    s.total = 1024;
    c.JSON(200, Json(s));
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  ASSERT_TRUE(FramesUntil([&] { return screen_->Percent() && screen_->Percent()->Value == "50%"; }));

  for (const int fails : {1, 2}) {
    failing_ = fails;
    const int before = polls_;
    ASSERT_TRUE(FramesUntil([&] { return polls_ >= before + fails + 2; }));
    EXPECT_EQ(screen_->View(), kFirmwareDownloadView) << fails;
    EXPECT_EQ(HintText(), "Скачивание версии. Пожалуйста, подождите") << fails;
    EXPECT_FALSE(Has(TextsOf(sm_->notify.CurrentCard()), "Ошибка загрузки")) << fails;
  }
  failing_ = 3;
  auto card = CardWith("Ошибка загрузки");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Проверьте подключение к интернету и повторите попытку."));
  EXPECT_EQ(HintText(), "Не удалось загрузить прошивку");
  EXPECT_TRUE(RetryShown());
  EXPECT_FALSE(screen_->Busy());
  const int after = polls_;
  for (int i = 0; i < 20; ++i) Frame();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(polls_.load(), after) << "the poll ends with the error";

  // "Повторить" starts the same version again.
  failing_ = 0;
  const auto posted = Calls("update-manager POST /online/download").size();
  screen_->retryFailure();
  EXPECT_EQ(screen_->View(), kFirmwareDownloadView);
  EXPECT_TRUE(FramesUntil([&] { return Calls("update-manager POST /online/download").size() == posted + 1; }));
  EXPECT_EQ(Json::parse(LastBody("update-manager POST /online/download")), Json(um::RemoteFirmware{"a", "7.3.1", "Stable"}));
}

// A cancel the module never answers: version rows do nothing while it is outstanding;
// after 5 s the notice says the download goes on and the screen looks for it again.
TEST_F(FirmwareUpdateTest, AnUnansweredCancelIsReportedAfterFiveSeconds) {
  auto um_routes = ScriptedDownload();
  um_routes.DELETE("/online/download", [this](webengine::Context& c) {
    (void)release_.WaitFor(30s);  // until the test lets go
    c.Status(200);
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  ASSERT_EQ(screen_->View(), kFirmwareDownloadView);
  ASSERT_TRUE(FramesUntil([&] { return running_.load(); }));
  screen_->goBack();  // leaves the download: the cancel goes out
  ASSERT_EQ(screen_->View(), kFirmwareVersionsView);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"7.3.1"})) << "the list comes back from the cache at once";
  ASSERT_TRUE(screen_->Canceling());
  ASSERT_TRUE(FramesUntil([&] { return !Calls("update-manager DELETE /online/download").empty(); }));

  const auto posted = Calls("update-manager POST /online/download").size();
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  EXPECT_EQ(screen_->View(), kFirmwareVersionsView) << "a version tap does nothing while the cancel is out";
  clock_.Advance(4s);
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_TRUE(screen_->Canceling());
  clock_.Advance(2s);
  auto card = CardWith("Не удалось отменить загрузку");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Загрузка на принтере продолжается. Повторите попытку."));
  EXPECT_FALSE(screen_->Canceling());
  // The versions view looks for the running download and follows it again.
  EXPECT_TRUE(FramesUntil([&] { return screen_->View() == kFirmwareDownloadView; }));
  EXPECT_EQ(Calls("update-manager POST /online/download").size(), posted);
  running_ = false;
  release_.Fire();
}

// Results carry the generation their road started with; one of an older road changes
// nothing, except a cancel's answer, which ends the wait whatever came since.
TEST_F(FirmwareUpdateTest, ResultsOfAnOlderGenerationAreDropped) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  um_routes.GET("/online/download", [](webengine::Context& c) { c.JSON(200, Json(um::DownloadState{})); });
  um_routes.GET("/online/firmwares", [](webengine::Context& c) {
    c.JSON(200, Json(std::vector<um::RemoteFirmware>{{"a", "7.3.1", ""}}));
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  const std::uint64_t stale = screen_->Generation() - 1;

  um::DownloadState busy;
  busy.busy = true;
  firmwareUpdateContent cases[4];
  cases[0].versions = {{"b", "7.4.0", ""}};
  cases[1].state = busy;
  cases[2].err = common::Error("late failure");
  cases[3].overlayScan = true;
  cases[3].overlays = {{"late", "/x", {}}};
  for (auto& c : cases) {
    c.generation = stale;
    screen_->applyUpdate(c);
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_EQ(screen_->View(), kFirmwareVersionsView);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"7.3.1"}));
    EXPECT_FALSE(Has(TextsOf(sm_->notify.CurrentCard()), "Ошибка проверки обновлений"));
  }
  // The same list result with the current stamp is taken.
  cases[0].generation = screen_->Generation();
  screen_->applyUpdate(cases[0]);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"7.4.0"}));

  // An overlay scan that finds nothing, when none were known, leaves the options alone.
  screen_->goBack();
  ASSERT_EQ(screen_->View(), kFirmwareOptionsView);
  const auto rowButton = ButtonWithText(screen_->Scroll(), kOnline);
  firmwareUpdateContent empty;
  empty.generation = screen_->Generation();
  empty.overlayScan = true;
  screen_->applyUpdate(empty);
  EXPECT_EQ(ButtonWithText(screen_->Scroll(), kOnline), rowButton);
}

// The list's failures: the module's 4xx message in the notice, an empty list without one;
// "Повторить" asks for the list again.
TEST_F(FirmwareUpdateTest, VersionListFailuresOfferRetry) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  um_routes.GET("/online/download", [](webengine::Context& c) { c.JSON(200, Json(um::DownloadState{})); });
  um_routes.GET("/online/firmwares", [this](webengine::Context& c) {
    if (calls_++ == 0) {
      c.JSON(409, Json::parse(requests::RequestError{409, modules::update_manager::kNoSerial, {}, nullptr}.JsonText()));
    } else {
      c.JSON(200, Json::array());
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  auto card = CardWith(modules::update_manager::kNoSerial);
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Ошибка проверки обновлений"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Не удалось получить обновление."}));
  EXPECT_TRUE(RetryShown());
  PressOn(card, "Закрыть");

  screen_->Retry()->OnClickEvent(*screen_->Retry());
  ASSERT_TRUE(RowsAre({"Нет доступных прошивок 7.x для этого принтера."}));
  EXPECT_EQ(calls_.load(), 2);
  EXPECT_TRUE(RetryShown());
  EXPECT_EQ(HintText(), "Выберите версию");
}

// A version chosen while a print runs starts nothing: the manager's notice instead.
TEST_F(FirmwareUpdateTest, AVersionChosenDuringAPrintStartsNothing) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  um_routes.GET("/online/download", [](webengine::Context& c) { c.JSON(200, Json(um::DownloadState{})); });
  um_routes.GET("/online/firmwares", [](webengine::Context& c) {
    c.JSON(200, Json(std::vector<um::RemoteFirmware>{{"a", "7.3.1", ""}}));
  });
  um_routes.POST("/online/download", [](webengine::Context& c) { c.Status(200); });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  // As the manager's check sees it once the print has started.
  printing_ = true;
  sm_->maintenanceDisabled = true;
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  EXPECT_TRUE(CardWith("Во время печати это недоступно"));
  EXPECT_EQ(screen_->View(), kFirmwareVersionsView);
  EXPECT_FALSE(screen_->Busy());
  EXPECT_TRUE(Calls("update-manager POST /online/download").empty());
}

// The USB row with no firmware file on the drive: what to do, and the module's words.
TEST_F(FirmwareUpdateTest, AUsbDriveWithoutTheFirmwareFileSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_TRUE(RowsAre({kOnline, kUsb}));
  ASSERT_NO_FATAL_FAILURE(TapRow(kUsb));
  auto card = CardWith("Не удалось подготовить обновление.");
  ASSERT_TRUE(card);
  const auto texts = TextsOf(card);
  EXPECT_TRUE(Has(texts, "Ошибка"));
  const std::string advice = "Подключите USB накопитель с файлом kplatform.bin в корневой папке устройства.\n";
  const auto description = std::find_if(texts.begin(), texts.end(), [&](const std::string& s) { return s.starts_with(advice); });
  ASSERT_NE(description, texts.end()) << testing::PrintToString(texts);
  EXPECT_GT(description->size(), advice.size()) << "the module's error follows";
  EXPECT_TRUE(manager_.Requests("update software").empty());
}

// A download start the module refuses (another download runs) is the download's error,
// in the module's words; one that ends with an error text shows only the failure view.
TEST_F(FirmwareUpdateTest, ARefusedDownloadStartAndADownloadThatFails) {
  ASSERT_NO_FATAL_FAILURE(StartRealModule());
  service_->Offer({"new", "7.3.1", "", modules::update_manager::test_files::FirmwareFile(7, 3, 1, 256 * 1024), std::nullopt});
  // Offered as 7.3.2, but the file says 7.3.0: the module finds out once it is in.
  service_->Offer({"odd", "7.3.2", "", modules::update_manager::test_files::FirmwareFile(7, 3, 0), std::nullopt});
  service_->SetStall(true);
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.2", "7.3.1"})) << testing::PrintToString(Rows());

  // Someone else starts 7.3.1 on the printer meanwhile.
  um::UpdateManagerApiClient client{module_->Port()};
  ASSERT_TRUE(client.DownloadFirmware({"new", "7.3.1", ""}));
  ASSERT_TRUE(FramesUntil([&] { auto s = client.GetDownload(); return s && s->busy; }));
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.2"));
  auto card = CardWith("Ошибка загрузки");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), modules::update_manager::kBusy));
  EXPECT_EQ(HintText(), "Не удалось загрузить прошивку");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Проверьте подключение к интернету и повторите попытку."}));
  EXPECT_TRUE(RetryShown());
  EXPECT_FALSE(screen_->Busy());
  PressOn(card, "Закрыть");

  // Once that one is cancelled, "Повторить" starts 7.3.2, which ends with an error text.
  ASSERT_TRUE(client.CancelDownload());
  ASSERT_TRUE(FramesUntil([&] { auto s = client.GetDownload(); return s && !s->busy; }));
  service_->SetStall(false);
  service_->Release();
  screen_->retryFailure();
  ASSERT_TRUE(FramesUntil([&] { return HintText() == "Не удалось загрузить прошивку"; }));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Проверьте подключение к интернету и повторите попытку."}));
  EXPECT_TRUE(RetryShown());
  EXPECT_FALSE(screen_->Busy());
  EXPECT_FALSE(client.GetDownload()->error.empty()) << "the module has its own words for it";
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_FALSE(sm_->notify.IsActive()) << "a download that failed on its own shows no notice";
}

// A cancel the module answers with a failure: the download goes on, the notice says so.
TEST_F(FirmwareUpdateTest, AFailedCancelSaysTheDownloadGoesOn) {
  auto um_routes = ScriptedDownload();
  um_routes.DELETE("/online/download", [](webengine::Context& c) {
    c.JSON(500, Json::parse(requests::RequestError{500, "cannot stop", {}, nullptr}.JsonText()));
  });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  ASSERT_NO_FATAL_FAILURE(TapRow(kOnline));
  ASSERT_TRUE(RowsAre({"7.3.1"}));
  ASSERT_NO_FATAL_FAILURE(TapRow("7.3.1"));
  ASSERT_TRUE(FramesUntil([&] { return running_.load(); }));
  screen_->Install()->OnClickEvent(*screen_->Install());  // "Отменить"
  auto card = CardWith("Не удалось отменить загрузку");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Загрузка на принтере продолжается. Повторите попытку."));
  EXPECT_FALSE(screen_->Canceling());
  // The versions view looks for the download again and follows it.
  EXPECT_TRUE(FramesUntil([&] { return screen_->View() == kFirmwareDownloadView; }));
  running_ = false;
}

// Opening the screen waits for no look-up: with a resolver that never answers it is up at
// once, and its requests fail when their time is over.
TEST_F(FirmwareUpdateTest, OpeningTheScreenWaitsForNoLookUp) {
  auto um_routes = ScriptedModule();
  um_routes.GET("/overlays", [](webengine::Context& c) { c.JSON(200, Json::array()); });
  ASSERT_NO_FATAL_FAILURE(StartScreen());
  const int farm_resolver = modframe::ResolverPort();
  testkit::SilentPeer resolver;
  modframe::SetResolverPortForTesting(resolver.Port());
  // Were the screen to look the module up itself, the resolver would hold it until it
  // lets go 3 s later, and the time would tell.
  std::thread unstall([&resolver] {
    std::this_thread::sleep_for(3s);
    resolver.Release();
  });
  FirmwareUpdateScreen other(*sm_);
  other.timings.listLimit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  g::ElementPtr root = other.Create({800, 424}, sm_->CurrentTheme(), si::kAboutPrinter, si::kFirmwareUpdate, {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  other.retryFailure();  // outside the download view: the version list
  const bool failed = FramesUntil([&] {
    other.Update(0.016, {800, 424}, {});
    const auto rows = screentest::RowTexts(other.Scroll());
    return Has(rows, "Не удалось получить обновление.");
  });
  EXPECT_TRUE(failed) << "a list that finds no answer fails when its time is over";
  unstall.join();
  other.OnScreenExit();
  root->Free();
  modframe::SetResolverPortForTesting(farm_resolver);
}

}  // namespace
}  // namespace varnod::gui::screens
