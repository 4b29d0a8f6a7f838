// Test fixture: a printer with real MCU objects in file-output mode. Each board gets
// the simulated firmware's dictionary with the clock frequency the test asks for; the
// configuration phase runs for real and every command is written to the board's
// output file, which the tests decode.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/stepper_iface.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::mcu::fixture {

// What the configuration phase needs of the motion queuing object.
class FakeMotionQueuing : public configfile::PrinterObject, public McuMoveQueueSetup {
 public:
  void SetupMcuMoveQueue(MCU&, serialhdl::SerialReader*, int move_count) override { moves.push_back(move_count); }
  std::vector<int> moves;
};

struct FakeStepper : Stepper {
  FakeStepper(MCU* m, std::string n, int o = 0) : mcu(m), name(std::move(n)), oid(o) {}
  MCU* GetMcu() const override { return mcu; }
  std::string GetName() const override { return name; }
  int GetOid() const override { return oid; }
  void NoteHomingEnd() override { notes++; }
  MCU* mcu;
  std::string name;
  int oid;
  int notes = 0;
};

class FileMcuHost {
 public:
  FileMcuHost() = default;
  FileMcuHost(const FileMcuHost&) = delete;
  FileMcuHost& operator=(const FileMcuHost&) = delete;
  ~FileMcuHost() {
    printer_.reset();
    reactor_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Boards named "mcu" and then the given secondaries, all at `freq` Hz. With
  // `batch_adc` the boards report analog readings in batches only.
  void Build(double freq, const std::vector<std::string>& secondaries = {}, bool batch_adc = false) {
    char tmpl[] = "/tmp/pinobjs_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ifstream in(MCU_DICTIONARY_FILE);
    common::Json dict = common::Json::parse(in);
    dict["config"]["CLOCK_FREQ"] = freq;
    if (batch_adc) {
      for (const char* section : {"commands", "responses"}) {
        common::Json kept = common::Json::object();
        for (auto& [k, v] : dict[section].items()) {
          if (k.rfind("query_analog_in ", 0) == 0) {
            kept["query_analog_in oid=%c clock=%u sample_ticks=%u sample_count=%c rest_ticks=%u "
                 "bytes_per_report=%c min_value=%hu max_value=%hu range_check_count=%c"] = v;
          } else if (k.rfind("analog_in_state ", 0) == 0) {
            kept["analog_in_state oid=%c next_clock=%u values=%*s"] = v;
          } else {
            kept[k] = v;
          }
        }
        dict[section] = kept;
      }
    }
    args_ = std::make_shared<value::Map>();
    args_->Set("debugoutput", dir_ + "/out");
    std::string cfg = "[mcu]\nserial: /dev/null\n";
    boards_ = {"mcu"};
    WriteDict("mcu", dict);
    for (const std::string& s : secondaries) {
      cfg += "[mcu " + s + "]\nserial: /dev/null\n";
      boards_.push_back(s);
      WriteDict(s, dict);
    }
    printer::RegisterModule("error_mcu", printer::Module{[](const configfile::ConfigWrapper&)
                                                             -> common::Result<configfile::ObjectPtr> {
                                                           return std::make_shared<configfile::PrinterObject>();
                                                         },
                                                         nullptr});
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    auto fc = configfile::BuildFileConfig(cfg, "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    ASSERT_TRUE(pins::AddPrinterObjects(*config_).has_value());
    auto st = AddPrinterObjects(*config_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    queuing_ = std::make_shared<FakeMotionQueuing>();
    ASSERT_TRUE(printer_->AddObject("motion_queuing", queuing_).has_value());
  }

  MCU& Mcu(const std::string& name = "mcu") {
    return *printer_->LookupAs<MCU>(name == "mcu" ? "mcu" : "mcu " + name);
  }
  pins::PrinterPins& Pins() { return *printer_->LookupAs<pins::PrinterPins>("pins"); }
  template <typename T>
  std::shared_ptr<T> Pin(const std::string& type, const std::string& desc) {
    auto p = Pins().SetupPin(type, desc);
    EXPECT_TRUE(p.has_value()) << desc << ": " << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    auto t = std::dynamic_pointer_cast<T>(*p);
    EXPECT_NE(t, nullptr) << desc;
    return t;
  }

  // Runs fn inside a reactor callback (queries and waits may pause it).
  void RunTask(const std::function<void()>& fn) {
    reactor_->RegisterCallback([&](double) {
      fn();
      reactor_->End();
      return value::Value();
    });
    auto st = reactor_->Run();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // Identify and connect, as the run loop does; the first error.
  common::Status Connect() {
    common::Status out;
    RunTask([&] {
      try {
        for (const char* ev : {"zelto:mcu_identify", "zelto:connect"}) {
          for (auto& r : printer_->SendEvent(ev)) {
            if (!r) {
              out = common::Fail(r.error());
              return;
            }
          }
        }
      } catch (const common::RaisedError& e) {
        out = common::Fail(e.error());
      }
    });
    return out;
  }

  // Every command written to a board's output file, as "name k=v ..." texts in the
  // order of the dictionary's formats.
  std::vector<std::string> Sent(const std::string& board = "mcu") {
    WaitWritten(board);
    const std::string path = dir_ + "/out" + (board == "mcu" ? "" : "-" + board);
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const msgproto::MessageParser& parser = Mcu(board).GetSerial()->GetMsgParser();
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t len = data[pos];
      if (len < 5 || pos + len > data.size()) break;
      auto msgs = parser.ParseAll(std::span<const std::uint8_t>(data.data() + pos, len));
      if (msgs) {
        for (const auto& m : *msgs) {
          auto text = parser.FormatParams(m);
          out.push_back(text ? *text : "?");
        }
      }
      pos += len;
    }
    return out;
  }
  // The sent commands that begin with `prefix`.
  std::vector<std::string> SentMatching(const std::string& prefix, const std::string& board = "mcu") {
    std::vector<std::string> out;
    for (auto& s : Sent(board)) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }

  std::string dir_;
  std::vector<std::string> boards_;
  // Members stay reachable for the tests that use the host directly.
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<FakeMotionQueuing> queuing_;

 private:
  // The link's background thread writes the output file: wait until it has written
  // every message queued so far.
  void WaitWritten(const std::string& board) {
    serialhdl::SerialReader* serial = Mcu(board).GetSerial();
    if (serial != nullptr && !serial->WaitQueueEmpty(std::chrono::seconds(5))) {
      ADD_FAILURE() << board << ": output never drained";
    }
  }

  void WriteDict(const std::string& board, const common::Json& dict) {
    const std::string path = dir_ + "/dict_" + board + ".json";
    std::ofstream(path) << dict.dump();
    args_->Set(board == "mcu" ? "dictionary" : "dictionary_" + board, path);
  }
};

class FileMcuTest : public ::testing::Test, public FileMcuHost {};

}  // namespace zelto::mcu::fixture
