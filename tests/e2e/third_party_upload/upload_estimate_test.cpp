// Another slicer uploads a job on the upload endpoint; the job appears as the first task
// of the uploads' list, and the print-time calculator times that task's file with the
// real zelto worker.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/printlist/module/printlist.h"
#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "server/modules/time_calculator/module/time_calculator.h"

namespace {

namespace fs = std::filesystem;
using namespace varnod;
using namespace varnod::modules;

// Reads the whole file into a string. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UploadEstimateTest, AnUploadedJobIsListedAndTimed) {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/upload-e2e-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  env::Environment env;
  env.Storage.PersistantPath = dir + "/persist";
  env.Storage.CompatStoragePath = dir + "/storage";
  env.Storage.TempPath = dir + "/tmp";
  for (const auto& d : {env.Storage.PersistantPath, env.Storage.TempPath}) fs::create_directories(d);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // copy before anything started below can read it.
  std::ofstream(dir + "/printer.cfg") << ReadFile(SAMPLE_CONFIG);
  env.ZeltoSettings.ZeltoPath = ZELTO_PATH;
  env.ZeltoSettings.ZeltoConfigPath = dir + "/printer.cfg";
  env.Printer = gcode_handling::recording::SimplePrinter();
  auto streamer = gcode_handling::recording::StartLineStreamer(env.Storage.CompatStoragePath);

  printlist::PrintListModule lists;
  // Started on port 0 and asked for its port afterwards, so the client below can only be made once
  // this has run.
  lists.Start(0, env);
  third_party_slicers_support::Options upload_options;
  const printlist::PrintlistApiClient lists_client{lists.Port()};
  // Forwards the upload module's list interface to a client of the list module above, so an upload
  // lands in the same lists the test reads back.
  struct Lists : third_party_slicers_support::PrintListClient {
    printlist::PrintlistApiClient c;
    common::Status CreatePrintList(const printlist::PrintList& l) override { return c.CreatePrintList(l); }
    common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() override { return c.GetAllPrintLists(); }
    common::Status UpdatePrintList(const printlist::PrintList& l) override { return c.UpdatePrintList(l); }
  };
  auto via = std::make_shared<Lists>();
  via->c = lists_client;
  upload_options.printLists = via;
  upload_options.isEnabled = []() -> common::Result<bool> { return true; };
  // Has to equal the X-Api-Key header of the post below.
  upload_options.apiKey = [] { return std::string("slicer-key"); };
  third_party_slicers_support::ThirdPartySlicersSupportModule upload(upload_options);
  upload.Start(0, env);

  time_calculator::SessionServices services;
  auto pool = std::make_shared<time_calculator::ZeltorWorkerPool>();
  // The services hold only a raw pointer. The pool is declared before the calculator and so is
  // destroyed after it.
  services.Pool = pool.get();
  services.PlaybackSpeedFactor = [] { return 1.0; };
  // Metadata fails on every call, so the estimate checked below has to come about without it.
  services.Metadata = [](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
    return common::Fail(common::kGenericError, "no analysis here");
  };
  time_calculator::TimeCalculatorModule calculator(services);
  calculator.Start(0, env);

  // F3000 is 50 mm/s and stays in force for the later moves: the sides from 20 to 150 take 2.6 s
  // each, the 184 mm diagonal 3.68 s and the dwell 1 s. That makes 9.88 s before homing, the first
  // move and acceleration add theirs.
  const std::string job = "G28\nG90\nM83\nG1 X20 Y20 Z1 F6000\nG1 X150 Y20 F3000\nG1 X150 Y150\nG4 P1000\nG1 X20 Y20\nM400\n";
  httplib::Client http("127.0.0.1", upload.Port());
  httplib::MultipartFormDataItems items{{"file", job, "cube.gcode", "application/octet-stream"}};
  auto sent = http.Post("/api/files/local", {{"X-Api-Key", "slicer-key"}}, items);
  // Without a response there is nothing to dereference, so this check must be fatal and come
  // before the status.
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200);

  auto all = lists_client.GetAllPrintLists();
  ASSERT_TRUE(all);
  // Both size checks are fatal because the first list and its first task are indexed right after.
  ASSERT_EQ(all->size(), 1u);
  ASSERT_EQ(all->at(0).tasks.size(), 1u);
  const printlist::Task task = all->at(0).tasks[0];
  EXPECT_EQ(task.name, "cube.gcode");
  EXPECT_FALSE(task.missing);
  EXPECT_EQ(ReadFile(task.task_path), job);

  const time_calculator::TimeCalculatorApiClient client{calculator.Port()};
  auto id = client.CalculatePrintTimeOfFileWithCacheKey(task.task_path, task.uid);
  ASSERT_TRUE(id) << id.error().Message();
  auto [result, ended] = client.WaitForTimeCalcEnd(*id, nullptr);
  ASSERT_TRUE(ended);
  // A session can end with an error too, so having ended is not enough; the result is dumped to
  // show why.
  ASSERT_TRUE(time_calculator::SessionResultError(result)) << common::Json(result).dump();
  EXPECT_EQ(result.Progress, 100);
  // Two 130 mm moves at 50 mm/s, a 184 mm diagonal and a one-second dwell, at least.
  EXPECT_GT(result.PrintTime, 2 * 130.0 / 50 + 184.0 / 50 + 1);
  // Joined before the directory is removed, since the job and configuration lie in it.
  calculator.Registry().Join();
  fs::remove_all(dir);
}

}  // namespace
