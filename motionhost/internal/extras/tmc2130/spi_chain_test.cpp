/*
 * Exercises the SPI chain transport against a simulated row of chips, then the lookup of chains
 * from configuration text. SpiChainTest builds MCUTMCSPI drivers by hand over a ChainOfChips,
 * which records the messages it receives and answers one datagram late, so tests can compare both
 * the bytes sent and the values that come back. Flags on the simulated chips provoke failed writes
 * and truncated replies. SpiChainConfigTest instead goes through LookupTMCSPIChain, where the
 * order of lookups matters because each successful one takes a position of the shared chain.
 */
#include "motionhost/internal/extras/tmc2130/spi_chain.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::tmc2130 {
namespace {

using bus::Bytes;

// Drivers in a daisy chain as the chips behave: each takes the five bytes of its slot,
// answers in the same slot with its status byte and what the previous datagram
// selected (a read: that register; a write: the value written), then acts on the new
// datagram.
class ChainOfChips final : public SPIBus {
 public:
  // Needs one Chip per driver in the chain, so len has to match the length given to the
  // MCUTMCSPIChain under test.
  explicit ChainOfChips(int len) : chips_(static_cast<std::size_t>(len)) {}
  struct Chip {
    std::map<std::uint8_t, std::uint32_t> regs;
    // What the next datagram's reply will carry. It starts at 0, so the first reply holds no
    // register content.
    std::uint32_t pending = 0;
    std::uint8_t status = 0;
    // Makes writes leave regs untouched while reads still work, so the read-back differs from the
    // value sent unless the register already held it.
    bool ignores_writes = false;
  };
  // Positions count from 1, the vector from 0: position 1 is chips_[0]. There is no bounds check.
  Chip& At(int position) { return chips_[static_cast<std::size_t>(position - 1)]; }

  mcu::MCU* GetMcu() const override { return nullptr; }
  // The reply is dropped, but the chips must still be clocked: the datagram selects what the next
  // reply carries. Only this path records a clock.
  void SPISend(const Bytes& data, std::uint64_t minclock, std::uint64_t) override {
    sent.push_back(data);
    clocks.push_back(minclock);
    (void)Clock(data);
  }
  common::Result<bus::Params> SPITransfer(const Bytes& data, std::uint64_t, std::uint64_t) override {
    sent.push_back(data);
    Bytes reply = Clock(data);
    // Dropping one byte cuts into the slot of position 1, the last in the message. With a single
    // chip, four bytes of the expected five remain.
    if (short_replies) reply.resize(reply.size() - 1);
    return bus::Params{{"response", msgproto::Value(reply)}, {"#receive_time", msgproto::Value(7.5)}};
  }
  common::Result<bus::Params> SPITransferWithPreface(const Bytes& preface, const Bytes& data, std::uint64_t minclock,
                                                     std::uint64_t reqclock) override {
    // Preface and data are recorded as two entries in sent, and the returned reply answers the
    // preface. The clock is recorded once, for the preface.
    SPISend(preface, minclock, reqclock);
    return SPITransfer(data, minclock, reqclock);
  }

  std::vector<Bytes> sent;
  std::vector<std::uint64_t> clocks;
  bool short_replies = false;

 private:
  Bytes Clock(const Bytes& data) {
    const int len = static_cast<int>(chips_.size());
    Bytes reply(data.size(), 0);
    for (int p = 1; p <= len; ++p) {
      Chip& chip = At(p);
      // With two chips, position 1 starts at (2 - 1) * 5 = 5 and position 2 at 0. The message must
      // hold five bytes per chip, since the accesses below are unchecked.
      const std::size_t at = static_cast<std::size_t>((len - p) * 5);
      // The reply is filled before the new datagram is acted on. Swapping the two would answer in
      // the same message and hide a missing second message.
      reply[at] = chip.status;
      // Most significant byte first: shifts of 24, 16, 8 and 0.
      for (int i = 0; i < 4; ++i) reply[at + 1 + i] = static_cast<std::uint8_t>(chip.pending >> (24 - 8 * i));
      const std::uint8_t addr = data[at] & 0x7F;
      // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24
      // does not fit a signed 32-bit int.
      const std::uint32_t value = static_cast<std::uint32_t>(data[at + 1]) << 24 | data[at + 2] << 16 |
                                  data[at + 3] << 8 | data[at + 4];
      // Bit 7 of the first byte marks a write and the low seven bits are the address, so 0x80
      // writes register 0x00.
      if ((data[at] & 0x80) != 0) {
        if (!chip.ignores_writes) chip.regs[addr] = value;
        // Taken from the register rather than from the datagram, so an ignored write answers with
        // the old content and the verification can notice.
        chip.pending = chip.regs[addr];
      } else {
        // Reading an address not yet in the map inserts it with value 0.
        chip.pending = chip.regs[addr];
      }
    }
    return reply;
  }
  std::vector<Chip> chips_;
};

class SpiChainTest : public ::testing::Test {
 protected:
  // Supplies the mutexes of the chains and, as a fixture member, outlives the chains and drivers
  // local to a test.
  std::unique_ptr<reactor::Reactor> reactor_ = reactor::Reactor::New();
  std::shared_ptr<MCUTMCSPI> Driver(std::shared_ptr<MCUTMCSPIChain> chain, int position, const std::string& name) {
    // Uses the real TMC2130 tables, so register names in the tests resolve to the addresses the
    // driver uses.
    return std::make_shared<MCUTMCSPI>(name, std::move(chain), position, Registers(),
                                       tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), 13200000.);
  }
};

TEST_F(SpiChainTest, EachDriverOwnsItsSlotOfTheChain) {
  auto chips = std::make_shared<ChainOfChips>(2);
  auto chain = std::make_shared<MCUTMCSPIChain>(2, reactor_->NewMutex(), chips, false);
  auto first = Driver(chain, 1, "stepper_x"), second = Driver(chain, 2, "stepper_y");
  // Four different bytes expose a wrong byte order, and a different value in each chip exposes a
  // wrong slot.
  chips->At(1).regs[0x6F] = 0x81020304;
  chips->At(1).status = 0x09;
  chips->At(2).regs[0x6F] = 0x11223344;

  auto raw = first->GetRegisterRaw("DRV_STATUS");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  // Position 1 is the last five bytes; the read selects, the second message fetches.
  const Bytes select = {0, 0, 0, 0, 0, 0x6F, 0, 0, 0, 0};
  EXPECT_EQ(chips->sent, (std::vector<Bytes>{select, select}));
  EXPECT_EQ(raw->Find("data")->AsInt(), 0x81020304);
  EXPECT_EQ(raw->Find("spi_status")->AsInt(), 0x09);
  EXPECT_EQ(raw->Find("#receive_time")->AsDouble(), 7.5);
  EXPECT_EQ(*second->GetRegister("DRV_STATUS"), 0x11223344u);
  EXPECT_EQ(chips->sent.back(), (Bytes{0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  chips->sent.clear();
  ASSERT_TRUE(second->SetRegister("GCONF", 0x4, 1.5).has_value());
  // The write flag turns address 0x00 into 0x80, and position 2 owns the first five bytes. The
  // all-zero second message fetches the read-back.
  EXPECT_EQ(chips->sent, (std::vector<Bytes>{{0x80, 0, 0, 0, 4, 0, 0, 0, 0, 0}, Bytes(10, 0)}));
  EXPECT_EQ(chips->At(2).regs[0x00], 4u);
  // Zeros in the other driver's slot are a read of address 0x00, which may have created an entry
  // with value 0; either outcome shows that chip 1 was not written.
  EXPECT_EQ(chips->At(1).regs.count(0x00) ? chips->At(1).regs[0x00] : 0u, 0u);
}

TEST_F(SpiChainTest, WritesAreVerifiedAndFailuresNamed) {
  auto chips = std::make_shared<ChainOfChips>(1);
  auto chain = std::make_shared<MCUTMCSPIChain>(1, reactor_->NewMutex(), chips, false);
  auto d = Driver(chain, 1, "stepper_x");
  ASSERT_TRUE(d->SetRegister("GCONF", 0x4).has_value());
  EXPECT_EQ(chips->sent, (std::vector<Bytes>{{0x80, 0, 0, 0, 4}, {0, 0, 0, 0, 0}}));

  chips->At(1).ignores_writes = true;
  chips->sent.clear();
  // GCONF still holds 4 from the first write, so asking for 5 gives a mismatch on every attempt.
  // Asking for 4 again would pass verification.
  auto st = d->SetRegister("GCONF", 0x5);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unable to write tmc spi 'stepper_x' register GCONF");
  EXPECT_TRUE(st.error().Is(errors::kCommandError));
  EXPECT_EQ(chips->sent.size(), 10u) << "five attempts of two messages";
  EXPECT_FALSE(chain->Mutex()->Test()) << "the chain is free again";

  chips->short_replies = true;
  auto read = d->GetRegisterRaw("GCONF");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "TMC SPI response is too short");
  // A truncated reply ends the write with its own error instead of the one about a failed
  // verification.
  EXPECT_EQ(d->SetRegister("GCONF", 1).error().Message(), "TMC SPI response is too short");
  EXPECT_EQ(d->SetRegister("NOPE", 1).error().Message(), "Unknown register name 'NOPE'");
  EXPECT_FALSE(chain->Mutex()->Test());
}

TEST_F(SpiChainTest, WithoutRepliesReadsAreZeroAndWritesSendOnce) {
  auto chips = std::make_shared<ChainOfChips>(1);
  // A nonzero register proves that the 0 read below comes from the no-replies setting and not from
  // the chip.
  chips->At(1).regs[0x6F] = 0xFFFF;
  auto chain = std::make_shared<MCUTMCSPIChain>(1, reactor_->NewMutex(), chips, true);
  auto d = Driver(chain, 1, "stepper_x");
  EXPECT_EQ(*d->GetRegister("DRV_STATUS"), 0u);
  // With verification on, this chip would force retries; here the write must succeed after one
  // message.
  chips->At(1).ignores_writes = true;
  ASSERT_TRUE(d->SetRegister("GCONF", 0x4).has_value());
  EXPECT_EQ(chips->sent.size(), 2u) << "the read's select and the write, nothing waited for";
}

// ---- The chain of a configuration, on a board writing to a file ------------------------

class SpiChainConfigTest : public stepper::testing::StepperFixture {
 protected:
  // Every section built here uses chip select PA4, so those with a chain_length compete for the
  // same chain.
  static std::string Section(const std::string& stepper, const std::string& extra) {
    return "[tmc2130 " + stepper + "]\ncs_pin: PA4\nspi_bus: spi0\nrun_current: 0.5\n" + extra + "\n";
  }
  common::Result<std::pair<std::shared_ptr<MCUTMCSPIChain>, int>> Lookup(const std::string& section) {
    return LookupTMCSPIChain(config_->GetSection(section));
  }
};

TEST_F(SpiChainConfigTest, ChainsByChipSelect) {
  ASSERT_TRUE(Build(Section("a", "chain_length: 2\nchain_position: 1") +
                    Section("b", "chain_length: 2\nchain_position: 2") +
                    Section("c", "chain_length: 3\nchain_position: 3") +
                    Section("d", "chain_length: 2\nchain_position: 2") + Section("e", "chain_length: 1") +
                    "[tmc2130 f]\ncs_pin: PA5\nspi_bus: spi0\nrun_current: 0.5\nchain_position: 9\n"));
  // The lookups of a and b have to come first: a fixes the chain length at 2 that c contradicts
  // with 3, and b takes the position 2 that d asks for again.
  auto a = Lookup("tmc2130 a");
  auto b = Lookup("tmc2130 b");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Compares pointers: both sections must get the same chain object, not two equal ones.
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second, 1);
  EXPECT_EQ(b->second, 2);
  EXPECT_EQ(Lookup("tmc2130 c").error().Message(), "TMC SPI chain must have same length");
  EXPECT_EQ(Lookup("tmc2130 d").error().Message(), "TMC SPI chain can not have duplicate position");
  EXPECT_EQ(Lookup("tmc2130 e").error().Message(),
            "Option 'chain_length' in section 'tmc2130 e' must have minimum of 2");
  // Alone: no position is read, and the chain is one driver long.
  auto f = Lookup("tmc2130 f");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->first->Length(), 1);
  EXPECT_NE(f->first, a->first);
}

}  // namespace
}  // namespace zelto::extras::tmc2130
