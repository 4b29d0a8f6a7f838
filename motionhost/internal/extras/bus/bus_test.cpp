/*
 * Checks how SPI and I2C devices are configured and driven, using two fake boards in place of real
 * ones. A test loads config text, builds a device from a section, runs the board's stored
 * callbacks as the configuration phase, then compares the recorded text with the exact commands
 * expected. Configuration commands collect in the board's config, init and restart lists, while
 * runtime commands and queries share one ordered log. A device must be built before the
 * configuration phase runs, because building it is what registers the callbacks. Firmware
 * differences are simulated by the set of command formats a board claims to know.
 */
#include "motionhost/internal/extras/bus/bus.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/logging/capture.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::bus {
namespace {

// Every command a fake board was sent, as "name arg arg ...".
using Log = std::vector<std::string>;

// Bytes must be tested first: ToString turns them into raw characters, while the expected log
// lines are written in hex.
std::string ArgText(const msgproto::Value& v) {
  if (v.IsBytes()) return HexBytes(v.ByteList());
  return ToString(v);
}

// Keeps only the command word of the format and appends the values in order, without their names.
// For example, "spi_send oid=%c data=%*s" with 0 and the bytes 21 06 becomes "spi_send 0 2106".
std::string Line(std::string_view format, const Args& args) {
  std::string out(serialhdl::FirstWord(format));
  for (const auto& a : args) out += " " + ArgText(a);
  return out;
}

// Writes to a log it does not own, so the log must outlive it. The two clock arguments are
// dropped, so tests see the order of commands but not their timing. Acknowledged sends get a
// suffix so that a test can tell the two calls apart.
class RecordingSender final : public CommandSender {
 public:
  RecordingSender(std::string format, Log* log) : format_(std::move(format)), log_(log) {}
  void Send(const Args& args, std::uint64_t, std::uint64_t) override { log_->push_back(Line(format_, args)); }
  void SendWaitAck(const Args& args, std::uint64_t, std::uint64_t) override {
    log_->push_back(Line(format_, args) + " (acked)");
  }

 private:
  std::string format_;
  Log* log_;
};

using Answer = std::function<common::Result<Params>(const std::string& name, const Args& args)>;

class FakeQuerier final : public CommandQuerier {
 public:
  // Holds a pointer to the board's answer function, not a copy, so a test can replace `answer`
  // after the device has looked up its query and the next query uses the new one.
  FakeQuerier(std::string format, Log* log, Answer* answer) : format_(std::move(format)), log_(log), answer_(answer) {}
  common::Result<Params> Send(const Args& args, std::uint64_t, std::uint64_t, bool) override {
    log_->push_back(Line(format_, args));
    return (*answer_)(serialhdl::FirstWord(format_), args);
  }
  // The preface is logged through its own sender before the query, so a prefaced transfer shows up
  // as two consecutive log lines.
  common::Result<Params> SendWithPreface(CommandSender& preface, const Args& pargs, const Args& args, std::uint64_t a,
                                         std::uint64_t b, bool retry) override {
    preface.Send(pargs, a, b);
    return Send(args, a, b, retry);
  }

 private:
  std::string format_;
  Log* log_;
  Answer* answer_;
};

// A board that is both a pin chip and a printer object, with a dictionary of its own:
// what it is configured with and sent is logged, and its queries answer through
// `answer`.
class FakeBoard final : public configfile::PrinterObject,
                        public pins::Chip,
                        public McuBackend,
                        public configfile::MCU {
 public:
  FakeBoard(configfile::Printer* printer, std::string name) : printer_(printer), name_(std::move(name)) {}

  // Bus devices here only need pin names for their config commands, so one that asked for a pin
  // object would get this error.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string&, const pins::PinParams&) override {
    return common::Fail(pins::NewPinError("no pins here"));
  }
  std::map<std::string, msgproto::Value> GetConstants() const override { return constants; }
  msgproto::Enumerations GetEnumerations() const override { return enums; }
  std::string GetName() const override { return name_; }
  configfile::Printer* GetPrinter() const override { return printer_; }
  value::Value GetStatus(double) override { return value::Map{{"mcu_version", "fake"}}; }

  // is_init wins over on_restart: a command with both flags set lands in `init`.
  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) override {
    (is_init ? init : on_restart ? restart : config).push_back(cmd);
  }
  QueuePtr AllocCommandQueue() override { return nullptr; }
  // Ids count up from 0 for each board, so the oid numbers in expected strings depend on the order
  // in which devices are built.
  int CreateOid() override { return next_oid++; }
  bool IsFileOutput() const override { return file_output; }
  // Succeeds for every format without looking at `dictionary`; only TryLookupCommand consults that
  // set.
  common::Result<std::shared_ptr<CommandSender>> LookupCommand(std::string_view format, QueuePtr) override {
    return std::shared_ptr<CommandSender>(std::make_shared<RecordingSender>(std::string(format), &sent));
  }
  common::Result<std::shared_ptr<CommandQuerier>> LookupQueryCommand(std::string_view format, std::string_view, int,
                                                                    QueuePtr, bool) override {
    return std::shared_ptr<CommandQuerier>(std::make_shared<FakeQuerier>(std::string(format), &sent, &answer));
  }
  void RegisterConfigCallback(mcu::ConfigCallback cb) override { callbacks.push_back(std::move(cb)); }
  std::shared_ptr<serialhdl::AsyncResponseWrapper> RegisterSerialResponse(serialhdl::ResponseCallback cb,
                                                                         const std::string& format, int oid) override {
    // The key is the format, a space and the oid, which lets a test find the callback and play the
    // board's response by calling it directly.
    responses[format + " " + std::to_string(oid)] = std::move(cb);
    return serialhdl::AsyncResponseWrapper::Simulated();
  }
  // The cast drops the fraction, so 14.4 ticks become 14.
  std::uint64_t SecondsToClock(double s) const override { return static_cast<std::uint64_t>(freq * s); }
  // Matches the whole format string, not just the command word. Null means the firmware lacks the
  // command, which is how a test steers the bus code to an older form.
  std::shared_ptr<CommandSender> TryLookupCommand(std::string_view format) override {
    if (!dictionary.contains(std::string(format))) return nullptr;
    return std::make_shared<RecordingSender>(std::string(format), &sent);
  }

  // The configuration phase: every callback, the first error returned.
  common::Status RunConfig() {
    // The callbacks stay in the list afterwards, so a test that runs a second configuration phase
    // clears them first or the earlier devices would be configured again.
    for (auto& cb : callbacks) RETURN_IF_ERROR(cb());
    return common::Ok();
  }

  std::map<std::string, msgproto::Value> constants;
  msgproto::Enumerations enums;
  std::set<std::string> dictionary;
  // Tick counts in expected commands are derived from this rate.
  double freq = 72000000.;
  bool file_output = false;
  int next_oid = 0;
  std::vector<std::string> config, init, restart;
  Log sent;
  std::vector<mcu::ConfigCallback> callbacks;
  std::map<std::string, serialhdl::ResponseCallback> responses;
  // By default a query succeeds with no parameters; tests that need a response or a bus status
  // install their own function.
  Answer answer = [](const std::string&, const Args&) { return Params{}; };

 private:
  configfile::Printer* printer_;
  std::string name_;
};

// These must equal the formats the bus code looks up, character for character, since the fake
// dictionary compares entire strings.
constexpr const char* kSpiTick = "spi_set_sw_bus oid=%c miso_pin=%u mosi_pin=%u sclk_pin=%u mode=%u pulse_ticks=%u";
constexpr const char* kI2CTick = "i2c_set_sw_bus oid=%c scl_pin=%u sda_pin=%u pulse_ticks=%u address=%u";
constexpr const char* kI2CRead = "i2c_read oid=%c reg=%*s read_len=%u";

std::shared_ptr<std::map<std::string, std::int32_t>> Enum(std::map<std::string, std::int32_t> values) {
  return std::make_shared<std::map<std::string, std::int32_t>>(std::move(values));
}

// Gives each test fresh boards and a fresh printer, and redirects the global deprecation hook into
// a list. Load must come before the Section, Spi, I2C and Pins helpers, because it creates the
// configuration and the "pins" object they use.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    main_ = std::make_shared<FakeBoard>(printer_.get(), "mcu");
    aux_ = std::make_shared<FakeBoard>(printer_.get(), "aux");
    // The list is static because the capture-free lambda below writes to it, so entries from an
    // earlier test would remain without this.
    deprecated_.clear();
    DeprecateMcuCodeFn = [](configfile::MCU& mcu, const std::string& feature) {
      deprecated_.push_back(mcu.GetName() + ":" + feature);
    };
  }
  // The hook is global, so the real function is put back for whatever runs next.
  void TearDown() override { DeprecateMcuCodeFn = &DeprecateMcuCode; }

  // The sections are read into a configuration with both boards as chips "mcu" and
  // "aux" and as printer objects "mcu" and "mcu aux".
  void Load(const std::string& sections) {
    auto fc = configfile::BuildFileConfig(sections, "printer.cfg");
    ASSERT_TRUE(fc.has_value()) << fc.error().Message();
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    // This has to precede the chip registrations, as Pins() looks up the "pins" object added here.
    ASSERT_TRUE(pins::AddPrinterObjects(*config_).has_value());
    ASSERT_TRUE(Pins().RegisterChip("mcu", main_.get()).has_value());
    ASSERT_TRUE(Pins().RegisterChip("aux", aux_.get()).has_value());
    ASSERT_TRUE(printer_->AddObject("mcu", main_).has_value());
    ASSERT_TRUE(printer_->AddObject("mcu aux", aux_).has_value());
  }
  configfile::ConfigWrapper Section(const std::string& name) const { return config_->GetSection(name); }
  pins::PrinterPins& Pins() { return *printer_->LookupAs<pins::PrinterPins>("pins"); }
  // Passes 3 as the mode for each device, which is why the expected bus commands contain mode=3.
  common::Result<std::shared_ptr<MCUSPI>> Spi(const std::string& section, std::vector<SPIConfigOption> opts = {}) {
    return NewMCUSPIFromConfig(Section(section), 3, opts);
  }
  common::Result<std::shared_ptr<MCUI2C>> I2C(const std::string& section, std::vector<I2CConfigOption> opts = {}) {
    return NewMCUI2CFromConfig(Section(section), opts);
  }
  // Success gives an empty string, so comparing with "" both checks for success and prints the
  // error message when the check fails.
  template <typename R>
  static std::string ErrorText(const R& r) {
    return r ? std::string() : r.error().Message();
  }

  inline static std::vector<std::string> deprecated_;
  // Members are destroyed in reverse order, so the configuration goes before the printer it points
  // to, and the printer before the reactor whose raw pointer it was given.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<FakeBoard> main_, aux_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
};

TEST_F(BusTest, ResolveBusName) {
  Load("");
  struct Case {
    const char* name;
    msgproto::Enumerations enums;
    std::string configured;
    std::string want;  // the resolved name, or the error
  };
  // Without an enumeration there is nothing to check against, so a configured name passes
  // unchanged and an empty one becomes "0". With one, an empty name selects the entry whose value
  // is 0, and its absence is an error. The last case shows "bus" being used when the specific
  // "spi_bus" table is absent.
  const Case cases[] = {
      {"no enumeration, nothing configured", {}, "", "0"},
      {"no enumeration, configured unchecked", {}, "anything", "anything"},
      {"default is the bus numbered 0", {{"spi_bus", Enum({{"spi1", 1}, {"spi0", 0}})}}, "", "spi0"},
      {"no bus numbered 0", {{"spi_bus", Enum({{"spi1", 1}})}}, "", "Must specify spi_bus on mcu 'mcu'"},
      {"unknown bus", {{"spi_bus", Enum({{"spi1", 1}})}}, "spi7", "Unknown spi_bus 'spi7'"},
      {"the general enumeration", {{"bus", Enum({{"spi2", 4}})}}, "spi2", "spi2"},
  };
  for (const auto& c : cases) {
    main_->enums = c.enums;
    auto r = ResolveBusName(*main_, "spi_bus", c.configured);
    EXPECT_EQ(r ? ToString(*r) : r.error().Message(), c.want) << c.name;
  }
}

TEST_F(BusTest, ResolveBusNameReservesTheBusPins) {
  Load("");
  main_->enums = {{"spi_bus", Enum({{"spi1", 0}, {"spi2", 1}})}};
  // The empty item between the two commas is skipped, so spi1 reserves three pins. PA7 appears in
  // both lists to provoke a conflict.
  main_->constants = {{"BUS_PINS_spi1", msgproto::Value("PA5,,PA6,PA7")}, {"BUS_PINS_spi2", msgproto::Value("PA7")}};
  ASSERT_EQ(ErrorText(ResolveBusName(*main_, "spi_bus", "spi1")), "");
  // A second device on the same bus.
  ASSERT_EQ(ErrorText(ResolveBusName(*main_, "spi_bus", "")), "");
  // The empty name resolved to spi1, numbered 0 here, and reserving the same pins for the same bus
  // again was accepted. Asking for spi2 fails because PA7 already belongs to spi1.
  auto* resolver = *Pins().GetPinResolver("mcu");
  EXPECT_EQ(resolver->Reserved(), (std::map<std::string, std::string>{{"PA5", "spi1"}, {"PA6", "spi1"}, {"PA7", "spi1"}}));
  EXPECT_EQ(ErrorText(ResolveBusName(*main_, "spi_bus", "spi2")), "Pin PA7 reserved for spi1 - can't reserve for spi2");
}

TEST_F(BusTest, SpiSoftwareBusPicksTheFirmwareVariant) {
  // The first section has no spi_speed, so the default passed by the test applies; the second sets
  // its own speed.
  Load("[dev a]\ncs_pin: PA4\nspi_software_sclk_pin: PB13\nspi_software_mosi_pin: PB15\n"
       "spi_software_miso_pin: PB14\n"
       "[dev b]\ncs_pin: PA3\nspi_speed: 100000\nspi_software_sclk_pin: PB13\nspi_software_mosi_pin: PB15\n"
       "spi_software_miso_pin: PB14\n");
  main_->dictionary = {kSpiTick};
  auto a = Spi("dev a", {SPIDefaultSpeed(5000000)});
  ASSERT_TRUE(a) << a.error().Message();
  // 72000000 / 5000000 is 14.4, and the command carries the whole number 14.
  ASSERT_TRUE(main_->RunConfig());
  // 5 MHz on a 72 MHz board: one clock period is 14.4 ticks.
  EXPECT_EQ(main_->config, (std::vector<std::string>{
                               "config_spi oid=0 pin=PA4 cs_active_high=0",
                               "spi_set_sw_bus oid=0 miso_pin=PB14 mosi_pin=PB15 sclk_pin=PB13 mode=3 pulse_ticks=14",
                           }));
  EXPECT_TRUE(deprecated_.empty());

  // Firmware without the tick form: the rate form, and a notice.
  main_->dictionary.clear();
  // The board's lists are emptied so that only the second device's commands are compared. next_oid
  // is left alone, hence oid=1 below.
  main_->config.clear();
  main_->callbacks.clear();
  auto b = Spi("dev b");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(main_->RunConfig());
  // The older form carries the speed in hertz as configured, with no conversion to ticks.
  EXPECT_EQ(main_->config,
            (std::vector<std::string>{
                "config_spi oid=1 pin=PA3 cs_active_high=0",
                "spi_set_software_bus oid=1 miso_pin=PB14 mosi_pin=PB15 sclk_pin=PB13 mode=3 rate=100000",
            }));
  EXPECT_EQ(deprecated_, (std::vector<std::string>{"mcu:spi_set_sw_bus"}));
}

TEST_F(BusTest, SpiConfigurationErrors) {
  Load("[none a]\ncs_pin: None\nspi_bus: spi1\n[none b]\ncs_pin: None\nspi_bus: spi1\n"
       "[same a]\ncs_pin: PA4\n[same b]\ncs_pin: PA4\n"
       "[shared a]\ncs_pin: PA9\n[shared b]\ncs_pin: PA9\n"
       "[mixed]\ncs_pin: PA2\nspi_software_sclk_pin: aux:PB13\nspi_software_mosi_pin: PB15\n"
       "spi_software_miso_pin: PB14\n"
       "[partial]\ncs_pin: PA1\nspi_software_sclk_pin: PC13\nspi_software_miso_pin: PC14\n"
       "[slow]\ncs_pin: PA0\nspi_speed: 99999\n");
  main_->enums = {{"spi_bus", Enum({{"spi1", 0}})}};
  // Any number of devices go without a chip select.
  ASSERT_EQ(ErrorText(Spi("none a")), "");
  ASSERT_EQ(ErrorText(Spi("none b")), "");
  ASSERT_TRUE(main_->RunConfig());
  // Both chip select lines come before either bus line: the former are added when a device is
  // built, the latter by its callback. With no spi_speed given, the rate is 100000.
  EXPECT_EQ(main_->config, (std::vector<std::string>{
                               "config_spi_without_cs oid=0",
                               "config_spi_without_cs oid=1",
                               "spi_set_bus oid=0 spi_bus=spi1 mode=3 rate=100000",
                               "spi_set_bus oid=1 spi_bus=spi1 mode=3 rate=100000",
                           }));
  ASSERT_EQ(ErrorText(Spi("same a")), "");
  EXPECT_EQ(ErrorText(Spi("same b")), "pin PA4 used multiple times in config");
  // Both calls pass the same share type, which permits the reuse of PA9 that was refused for PA4
  // above.
  ASSERT_EQ(ErrorText(Spi("shared a", {SPIShareType(value::Value("lcd"))})), "");
  EXPECT_EQ(ErrorText(Spi("shared b", {SPIShareType(value::Value("lcd"))})), "");
  // Only the clock pin is on the other board, which is enough for the section to be refused.
  EXPECT_EQ(ErrorText(Spi("mixed")), "mixed: spi pins must be on same mcu");
  // Setting the clock pin selects a software bus, and the missing data pin is then an error. Just
  // the option name is checked, so the rest of the wording may change.
  EXPECT_NE(ErrorText(Spi("partial")).find("spi_software_mosi_pin"), std::string::npos) << ErrorText(Spi("partial"));
  // 99999 is one below 100000, a speed accepted in the software bus test.
  EXPECT_NE(ErrorText(Spi("slow")).find("spi_speed"), std::string::npos);
}

TEST_F(BusTest, SpiMessagesBeforeAndAfterTheConfiguration) {
  Load("[dev]\ncs_pin: PA4\n");
  auto d = *Spi("dev");
  // Before the configuration phase there is no command to send with, so the message becomes an
  // init command with its data in hex. A transfer needs a reply and cannot be deferred that way,
  // so it fails instead.
  d->SPISend({0x0A, 0xFF});
  EXPECT_EQ(main_->init, (std::vector<std::string>{"spi_send oid=0 data=0aff"}));
  EXPECT_EQ(ErrorText(d->SPITransfer({0x8F, 0})), "SPI transfer is not configured");
  EXPECT_EQ(ErrorText(d->SPITransferWithPreface({1}, {0x8F, 0})), "SPI transfer is not configured");
  // The shutdown message takes an oid of its own, 1, and refers to the device by spi_oid=0.
  d->SetupShutdownMsg({0x12, 0x34});
  EXPECT_EQ(main_->config.back(), "config_spi_shutdown oid=1 spi_oid=0 shutdown_msg=1234");

  ASSERT_TRUE(main_->RunConfig());
  EXPECT_EQ(main_->config.back(), "spi_set_bus oid=0 spi_bus=0 mode=3 rate=100000");
  // Echoes the first argument, the device's oid, alongside two fixed response bytes.
  main_->answer = [](const std::string&, const Args& args) {
    return Params{{"response", msgproto::Value(msgproto::Bytes{0, 0x44})}, {"oid", args[0]}};
  };
  d->SPISend({0x21, 0x06});
  auto r = d->SPITransfer({0x8F, 0x00});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("response"), msgproto::Value(msgproto::Bytes{0, 0x44}));
  ASSERT_TRUE(d->SPITransferWithPreface({0x01}, {0x8F, 0x00}));
  EXPECT_EQ(main_->sent, (Log{"spi_send 0 2106", "spi_transfer 0 8f00", "spi_send 0 01", "spi_transfer 0 8f00"}));
}

// The recording sender satisfies the CommandSender interface but is not the type the adapter works
// with. The empty log shows that the refusal comes before the preface is sent.
TEST_F(BusTest, QuerierRefusesAForeignPreface) {
  CommandQuerierAdapter q(serialhdl::CommandQueryWrapper::Simulated("spi_transfer_response oid=%c response=%*s"));
  Log log;
  RecordingSender foreign("spi_send oid=%c data=%*s", &log);
  auto r = q.SendWithPreface(foreign, {msgproto::Value(1)}, {msgproto::Value(1)}, 0, 0, true);
  EXPECT_EQ(ErrorText(r), "Internal error: preface command has wrong type");
  EXPECT_TRUE(log.empty());
}

TEST_F(BusTest, I2CConfiguration) {
  // Address 128 is one past the 7-bit I2C range of 0 to 127.
  Load("[noaddr]\n[far]\ni2c_address: 128\n"
       "[sw]\ni2c_address: 25\ni2c_speed: 400000\ni2c_software_scl_pin: PB6\ni2c_software_sda_pin: PB7\n"
       "[mixed]\ni2c_address: 25\ni2c_software_scl_pin: aux:PB6\ni2c_software_sda_pin: aux:PB7\n"
       "[onaux]\ni2c_mcu: aux\ni2c_bus: i2c1\n"
       "[nomcu]\ni2c_mcu: nowhere\n");
  EXPECT_NE(ErrorText(I2C("noaddr")).find("i2c_address"), std::string::npos);
  EXPECT_NE(ErrorText(I2C("far")).find("i2c_address"), std::string::npos);
  // Both pins are on aux, so they agree with each other; the clash is with the device's board,
  // which is the main one when i2c_mcu is absent.
  EXPECT_EQ(ErrorText(I2C("mixed")), "mixed: i2c pins must be on same mcu");
  // The default address is supplied so that the missing board, not a missing address, is what
  // fails.
  EXPECT_EQ(ErrorText(I2C("nomcu", {I2CDefaultAddr(0x19)})), "Unknown config object 'mcu nowhere'");

  main_->dictionary = {kI2CTick};
  ASSERT_EQ(ErrorText(I2C("sw")), "");
  // 72000000 / 400000 is 180 ticks for a full period, so half is 90. SPI differs in passing the
  // whole period.
  ASSERT_TRUE(main_->RunConfig());
  // 400 kHz on a 72 MHz board: half a period is 90 ticks.
  EXPECT_EQ(main_->config, (std::vector<std::string>{
                               "config_i2c oid=0",
                               "i2c_set_sw_bus oid=0 scl_pin=PB6 sda_pin=PB7 pulse_ticks=90 address=25",
                           }));
  main_->dictionary.clear();
  main_->config.clear();
  main_->callbacks.clear();
  // Restarting the ids makes the rebuilt device oid 0 again.
  main_->next_oid = 0;
  ASSERT_EQ(ErrorText(I2C("sw")), "");
  ASSERT_TRUE(main_->RunConfig());
  EXPECT_EQ(main_->config.back(), "i2c_set_software_bus oid=0 scl_pin=PB6 sda_pin=PB7 rate=400000 address=25");
  EXPECT_EQ(deprecated_, (std::vector<std::string>{"mcu:i2c_set_sw_bus"}));

  aux_->enums = {{"i2c_bus", Enum({{"i2c1", 1}})}};
  // The section sets neither address nor speed, so both defaults apply; 0x19 is the 25 expected
  // below.
  auto dev = I2C("onaux", {I2CDefaultAddr(0x19), I2CDefaultSpeed(400000)});
  ASSERT_TRUE(dev);
  ASSERT_TRUE(aux_->RunConfig());
  EXPECT_EQ(aux_->config.back(), "i2c_set_bus oid=0 i2c_bus=i2c1 rate=400000 address=25");
  EXPECT_EQ((*dev)->GetI2CAddress(), 25);
  EXPECT_EQ((*dev)->GetMcu(), nullptr);
}

TEST_F(BusTest, I2CTransfersAndTheirStatus) {
  Load("[dev]\ni2c_address: 25\n");
  auto d = *I2C("dev");
  EXPECT_EQ(ErrorText(d->I2CRead({0x0F}, 1)), "I2C read is not configured");
  // Writes before the connection are kept and sent, in order, at connect.
  ASSERT_TRUE(d->I2CWrite({0x20, 0x94}));
  // Both writes report success although nothing has been sent, and the configuration phase alone
  // does not send them either.
  ASSERT_TRUE(d->I2CWrite({0x2E, 0xC0}));
  ASSERT_TRUE(main_->RunConfig());
  EXPECT_TRUE(main_->sent.empty());
  main_->answer = [](const std::string&, const Args& args) {
    // The third argument is the read length. The parentheses build that many copies of 0x44, one
    // for a read of 1 and none for a write; braces would make a two-byte list instead.
    return Params{{"i2c_bus_status", msgproto::Value("SUCCESS")},
                  {"response", msgproto::Value(msgproto::Bytes(ToString(args[2]) == "1" ? 1 : 0, 0x44))}};
  };
  // Firing the event flushes the two kept writes, which is why they precede the read in the log.
  for (auto& r : printer_->SendEvent("zelto:connect")) ASSERT_TRUE(r);
  auto read = d->I2CRead({0x0F}, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("response"), msgproto::Value(msgproto::Bytes{0x44}));
  EXPECT_EQ(main_->sent, (Log{"i2c_transfer 0 2094 0", "i2c_transfer 0 2ec0 0", "i2c_transfer 0 0f 1"}));

  // A bus error shuts the printer down; the call itself answers nothing.
  main_->answer = [](const std::string&, const Args&) {
    return Params{{"i2c_bus_status", msgproto::Value("NACK")}, {"response", msgproto::Value(msgproto::Bytes{})}};
  };
  // The result is a success with no parameters, so a caller has to check for an empty answer
  // before reading "response". The reason is found in the printer's state message.
  auto failed = d->I2CTransfer({0x0F}, 1);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first, "MCU 'mcu' I2C request to addr 25 reports error NACK");
}

TEST_F(BusTest, I2COlderFirmwareWriteOnlyAndFileOutput) {
  Load("[old]\ni2c_address: 1\n[wo]\ni2c_address: 2\n[file]\ni2c_address: 3\n");
  // Knowing the separate read command marks the firmware as the older kind, without a combined
  // transfer. Each device gives its own notice, hence two entries.
  main_->dictionary = {kI2CRead};
  auto old = *I2C("old");
  auto wo = *I2C("wo", {I2CAsyncWriteOnly()});
  ASSERT_TRUE(main_->RunConfig());
  EXPECT_EQ(deprecated_, (std::vector<std::string>{"mcu:i2c_transfer", "mcu:i2c_transfer"}));
  ASSERT_TRUE(old->I2CWrite({0x10, 0x01}));
  ASSERT_TRUE(old->I2CRead({0x0F}, 2));
  EXPECT_EQ(ErrorText(old->I2CTransfer({0x0F}, 1)), "I2C transfer is not configured");
  // The ordinary device waits for the write to be acknowledged.
  EXPECT_EQ(main_->sent, (Log{"i2c_write 0 1001 (acked)", "i2c_read 0 0f 2"}));

  main_->sent.clear();
  ASSERT_TRUE(wo->I2CWrite({0x01}));
  EXPECT_EQ(ErrorText(wo->I2CRead({0x0F}, 1)), "I2C dev is write only");
  EXPECT_EQ(ErrorText(wo->I2CTransfer({0x0F}, 1)), "I2C dev is write only");
  // The write-only device sends a plain i2c_write with a trailing 0 and does not wait, and the
  // refused calls above left nothing in the log.
  EXPECT_EQ(main_->sent, (Log{"i2c_write 1 01 0"}));

  // Debug output to a file: nothing can answer, so transfers are only queued.
  main_->dictionary.clear();
  // Old callbacks are cleared along with the log so the first two devices are not configured
  // again; the third device gets oid 2.
  main_->file_output = true;
  main_->callbacks.clear();
  main_->sent.clear();
  auto file = *I2C("file");
  ASSERT_TRUE(main_->RunConfig());
  auto r = file->I2CTransfer({0x0F}, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(main_->sent, (Log{"i2c_transfer 2 0f 1"}));
}

// A write-only device that stops answering is logged once for as long as it refuses,
// not at every write, and its status says so until the bus takes a write again.
TEST_F(BusTest, AsyncWriteErrorsAreLoggedOncePerOutage) {
  // The log output is global, so the capture is installed before the device exists and replaced at
  // the end of the test.
  auto log = std::make_shared<logging::LogCapture>();
  logging::SetOutput(log);
  Load("[wo]\ni2c_address: 2\n");
  auto wo = *I2C("wo", {I2CAsyncWriteOnly()});
  ASSERT_TRUE(main_->RunConfig());
  // The device is the first on this board, so its callback is stored under oid 0.
  auto it = main_->responses.find(std::string(kI2CResponseFormat) + " 0");
  ASSERT_NE(it, main_->responses.end());
  const auto answer = [&](const char* status) { it->second({{"i2c_bus_status", msgproto::Value(status)}}); };
  // Ten refusals in a row count as one outage. Unlike a failed transfer on an ordinary device,
  // they leave the printer running.
  for (int i = 0; i < 10; ++i) answer("NACK");
  EXPECT_FALSE(printer_->IsShutdown());
  EXPECT_EQ(log->Count("I2C request to addr 2 reports error NACK"), 1) << log->Text();
  EXPECT_EQ(wo->AsyncWriteError(), "NACK");
  answer("SUCCESS");
  EXPECT_EQ(wo->AsyncWriteError(), "");
  EXPECT_EQ(log->Count("takes writes again"), 1) << log->Text();
  // The success in between ended the first outage, so this refusal brings the count to 2.
  answer("NACK");
  EXPECT_EQ(log->Count("I2C request to addr 2 reports error NACK"), 2) << "a new outage is logged again";
  logging::SetOutput(nullptr);
}

TEST_F(BusTest, HelpersAndDeprecationWithoutConfigObject) {
  EXPECT_EQ(ToString(msgproto::Value(0)), "0");
  // ToString reads bytes as characters, while HexBytes gives two lowercase digits per byte and
  // keeps zeros.
  EXPECT_EQ(ToString(msgproto::Value(msgproto::Bytes{'a', 'b'})), "ab");
  EXPECT_EQ(ToString(msgproto::Value()), "");
  EXPECT_EQ(HexBytes({0x0A, 0xFF, 0x00}), "0aff00");
  Load("");
  auto m = LookupPrinterMCU(*printer_, "mcu");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get(), main_.get());
  // The short name finds the object that was added as "mcu aux"; the main board is found as plain
  // "mcu".
  auto a = LookupPrinterMCU(*printer_, "aux");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get(), aux_.get());
  // No "configfile" object: the notice is skipped.
  DeprecateMcuCode(*main_, "spi_set_sw_bus");
  // A null chip, and below it a printer object that is not a board, are reported as errors.
  EXPECT_EQ(ErrorText(BackendFromChip(nullptr)), "Internal error: pin chip has wrong type");
  EXPECT_EQ(ErrorText(BackendFromObject(std::make_shared<configfile::PrinterObject>())),
            "Internal error: mcu object has wrong type");
}

}  // namespace
}  // namespace zelto::extras::bus
