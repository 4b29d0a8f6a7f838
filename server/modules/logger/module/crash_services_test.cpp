/*
 * Takes one panic text through the callbacks in the order a crash would use them: classify, pack
 * the code, word it in two languages, then append it to a log file. The packed code ties the steps
 * together, since the same number must yield "FE1" and later be read back from the table.
 */
#include "server/modules/logger/module/crash_services.h"

#include <gtest/gtest.h>

#include "server/core/crashhandler/crash_report.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/logger/module/logger_test_util.h"

namespace varnod::modules::logger {
namespace {

TEST(CrashServices, ACrashIsWordedInTheLastLanguageAndFiledInTheLog) {
  auto services = CrashEventServices();
  const auto crash = crashhandler::ClassifyCrash("panic: open the storage database: busy\n\ngoroutine 1\n");
  const std::uint32_t code = crashhandler::PackEventCode(crash.level, crash.number, crash.origin, crash.specification);
  EXPECT_EQ(services.code_text(code), "FE1");

  // Before the localization module answered: only a code, the built-in record serves.
  auto ru = services.notification(80, code, crash.additional_data, crashhandler::BuiltInRussian());
  EXPECT_EQ(ru.title, "FE1");
  EXPECT_EQ(ru.sub_title, localization::RU()->Logger.FE1.Title);
  // rfind with position 0 tests for a prefix, so the wording after the panic's own message may
  // change freely.
  EXPECT_EQ(ru.description.rfind("Сервер остановлен: open the storage database: busy. ", 0), 0u) << ru.description;
  // A whole record as the module serves it.
  auto en = services.localize(crash.additional_data, code, common::Json(*localization::EN()));
  EXPECT_EQ(en.title, "Server error");

  // The append creates neither tables nor a session, so both are made by hand here; without the
  // sessions row it would fail with "no rows".
  testing::TempDir dir;
  testing::RawDb raw(dir / "log.db");
  raw.Exec("CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, last_log_id INTEGER NOT NULL, timestamp TEXT,"
           " boot_id TEXT NOT NULL DEFAULT '', uptime INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, source INTEGER NOT NULL,"
           " code INTEGER NOT NULL, additional_data TEXT NOT NULL);"
           "INSERT INTO sessions(last_log_id) VALUES (0);");
  ASSERT_TRUE(services.append_crash_event(dir / "log.db", 80, code, crash.additional_data));
  EXPECT_EQ(raw.One("SELECT code FROM logs"), std::to_string(code));
}

}  // namespace
}  // namespace varnod::modules::logger
