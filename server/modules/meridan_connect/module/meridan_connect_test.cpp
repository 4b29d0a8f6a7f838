#include "server/modules/meridan_connect/module/meridan_connect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"
#include "server/modules/meridan_connect/module/test_bench.h"

namespace varnod::modules::meridan_connect {
namespace {

using testing::Bench;
using testing::Quiet;

struct Reply {
  int status = 0;
  std::string body;
};

Reply Send(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client http("127.0.0.1", port);
  httplib::Result r = method == "GET"    ? http.Get(path)
                      : method == "PUT"  ? http.Put(path, body, "application/json")
                                         : http.Post(path, body, "application/json");
  if (!r) return {-1, ""};
  return {r->status, r->body};
}

TEST(HttpApiTest, ReadyFlagAndThePermanentSwitch) {
  Bench b(Quiet());
  b.Start();
  const int port = b.module->HttpPort();
  MeridanConnectApiClient client{port};

  EXPECT_EQ(client.GetReadyForPrint().value(), false) << "off after every start";
  EXPECT_EQ(client.ToggleReadyForPrint().value(), true);
  EXPECT_EQ(Send(port, "POST", "/ready_for_print/toggle").body, "false") << "a bare boolean; twice is back";

  ASSERT_TRUE(storage::SharedStorage().SetMerconnReady(true));
  EXPECT_EQ(Send(port, "GET", "/ready_for_print").body, R"({"ready_for_print":true})");
  // The reply carries the value sent, while the permanent switch keeps the printer ready.
  EXPECT_EQ(Send(port, "PUT", "/ready_for_print", R"({"ready_for_print": false})").body, R"({"ready_for_print":false})");
  EXPECT_EQ(client.GetReadyForPrint().value(), true);
  EXPECT_EQ(client.ToggleReadyForPrint().value(), true);

  ASSERT_TRUE(storage::SharedStorage().SetMerconnReady(false));
  ASSERT_TRUE(client.SetReadyForPrint(true));
  EXPECT_EQ(client.GetReadyForPrint().value(), true);
}

TEST(HttpApiTest, BodiesThatDoNotBindAreRefusedAndChangeNothing) {
  Bench b(Quiet());
  b.Start();
  const int port = b.module->HttpPort();
  struct Case {
    const char* path;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"/ready_for_print", "{}", R"({"message":"ready_for_print must be a boolean"})"},
      {"/ready_for_print", R"({"ready_for_print": "yes"})", R"({"message":"ready_for_print must be a boolean"})"},
      {"/ready_for_print", "not json", R"({"message":"ready_for_print must be a boolean"})"},
      {"/updating", "{}", R"({"message":"updating must be a boolean"})"},
      {"/updating", R"({"updating": 1})", R"({"message":"updating must be a boolean"})"},
  };
  for (const Case& c : cases) {
    const Reply r = Send(port, "PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.message) << c.path << " " << c.body;
  }
  EXPECT_FALSE(MeridanConnectApiClient{port}.GetReadyForPrint().value());

  EXPECT_EQ(Send(port, "PUT", "/updating", R"({"updating": true})").body, R"({"updating":true})");
  std::shared_lock lock(b.module->stateMu);
  EXPECT_TRUE(b.module->updating);
}

TEST(HttpApiTest, PrinterNameFallsBackToSerialThenVersion) {
  Bench b(Quiet());
  env::Environment e;
  e.Printer.Serial = "  SN-42 \n";
  e.BuildMetadata.Version = " 1.2.3-4-gabc ";
  b.Start(e);
  MeridanConnectApiClient client{b.module->HttpPort()};

  auto status = client.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 1);
  EXPECT_EQ(status->printer_name, "SN-42");
  EXPECT_FALSE(status->ready_for_print);

  ASSERT_TRUE(storage::SharedStorage().SetMerconnName(" Цех 3 "));
  EXPECT_EQ(client.GetStatus()->printer_name, " Цех 3 ") << "a stored name is used as stored";

  ASSERT_TRUE(storage::SharedStorage().SetMerconnName(""));
  b.module->env.Printer.Serial = "set_serial_num";
  EXPECT_EQ(discoveryPrinterName(b.module->env), "1.2.3-4-gabc");
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
