// Helpers shared by the event log's tests: a private persistent directory, a module
// started on a free port, direct reads and writes of "log.db", and small stand-ins for
// the modules the event log calls.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/logger/module/logger.h"

namespace varnod::modules::logger::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/logger-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Direct SQL on a database file, as an outside reader or an older program would do it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
  }
  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << "\n" << sql;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(t ? t : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

inline env::Environment TestEnv(const TempDir& dir) {
  env::Environment e = env::TestingEnv();
  e.Storage.PersistantPath = dir.path() + "/";
  e.Communication.PrivateCommsToken = "secret-token";
  e.ZeltoSettings.ZeltoLogPath = dir / "mechanic.log";
  return e;
}

inline LoggerHooks TestHooks(std::string boot = "boot-1") {
  LoggerHooks h;
  h.clock_synchronized = [] { return false; };
  h.boot_id = [boot] { return boot; };
  h.journal = [](int) { return common::Status(common::Fail(common::kGenericError, "no journal here")); };
  return h;
}

struct Reply {
  int status = 0;
  common::Json body;
  std::string raw;
};

inline Reply Call(int port, const std::string& method, const std::string& path, const std::string& body = "{}",
                  const httplib::Headers& headers = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  httplib::Result r = method == "GET"    ? cli.Get(path, headers)
                      : method == "PUT"  ? cli.Put(path, headers, body, "application/json")
                                         : cli.Post(path, headers, body, "application/json");
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.raw = r->body;
  out.body = common::Json::parse(r->body, nullptr, false);
  return out;
}

// A resolver that answers with a fixed table, for the modules the event log calls.
class FakeResolver {
 public:
  FakeResolver() {
    engine_ = std::make_shared<webengine::Engine>();
    engine_->Routes().POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      c.JSON(200, common::Json(table_));
    });
    EXPECT_TRUE(engine_->Serve("127.0.0.1:0"));
    modframe::SetResolverPortForTesting(engine_->Port());
  }
  ~FakeResolver() {
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    engine_->Close();
  }
  void Set(const std::string& name, int port) {
    std::lock_guard lock(mu_);
    table_[name] = port;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> table_;
  std::shared_ptr<webengine::Engine> engine_;
};

}  // namespace varnod::modules::logger::testing
