#include "gui/widgets/input/ip_choice.h"

#include <gtest/gtest.h>

#include "gui/glimra/scroll.h"
#include "gui/widgets/input/editor_fixture.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;
using Octets = std::array<std::string, 4>;

class IPTest : public EditorTest {
 protected:
  void Open(const std::string& address) {
    ip_.Request("IP адрес", address);
    Frame(ip_);
    ASSERT_TRUE(ip_.HasStarted());
  }
  void Type(const std::string& digits) {
    for (char c : digits) ip_.pushNumber(c - '0');
  }
  InputIP ip_;
};

TEST_F(IPTest, OctetsFillAndMoveOn) {
  Open("10.0.0.1");
  EXPECT_EQ(ip_.Octets(), (Octets{"10", "0", "0", "1"}));
  EXPECT_EQ(ip_.OctetButton(0)->Color_, th_.Accent);
  EXPECT_EQ(ip_.OctetButton(1)->Color_, (theme::Color{0, 0, 0, 0}));
  Type("1");  // replaces the 10
  EXPECT_EQ(ip_.Octets()[0], "1");
  ip_.clearValue();
  EXPECT_TRUE(ip_.AcceptButton()->Disabled);
  Type("192");  // three digits: on to octet 1
  EXPECT_EQ(ip_.SelectedOctet(), 1);
  Type("3");
  EXPECT_EQ(ip_.SelectedOctet(), 1);  // 3 takes another digit
  Type("0");
  EXPECT_EQ(ip_.SelectedOctet(), 2);  // 30 takes none (300 is too much): moves on
  Type("26");
  EXPECT_EQ(ip_.SelectedOctet(), 3);
  Type("05");  // a 0 followed by 5 gives 5
  EXPECT_EQ(ip_.Octets(), (Octets{"192", "30", "26", "5"}));
  EXPECT_FALSE(ip_.AcceptButton()->Disabled);
}

TEST_F(IPTest, TheLastOctetEraseAndAccept) {
  Open("192.168.1");
  EXPECT_EQ(ip_.Octets()[3], "");
  EXPECT_TRUE(ip_.AcceptButton()->Disabled);
  ip_.selectOctet(3);
  Type("2551");  // 255 fills it; the 1 is refused
  EXPECT_EQ(ip_.Octets()[3], "255");
  EXPECT_EQ(ip_.SelectedOctet(), 3);
  ip_.nextOctet();  // on octet 3: nothing
  EXPECT_EQ(ip_.SelectedOctet(), 3);
  ip_.selectOctet(2);
  ip_.eraseLastChar();  // "1" -> ""
  ip_.eraseLastChar();  // empty: back to octet 1, nothing removed
  EXPECT_EQ(ip_.SelectedOctet(), 1);
  EXPECT_EQ(ip_.Octets()[1], "168");
  ip_.eraseLastChar();
  Type("9");  // extends after an erase
  EXPECT_EQ(ip_.Octets()[1], "169");
  std::string got;
  ip_.OnInputFinishCallback([&](const std::string& a) { got = a; });
  ip_.selectOctet(2);
  Type("0");
  ip_.finalizeInput();
  EXPECT_EQ(got, "192.169.0.255");
  Frame(ip_);
  EXPECT_TRUE(ScreenShown());
  EXPECT_EQ(ip_.Octets()[1], "169");  // the octets stay until the next request
}

TEST_F(IPTest, ChoiceReportsTheTappedEntryOrTheCurrentOne) {
  InputChoice choice;
  std::vector<int> got;
  choice.OnInputFinishCallback([&](int i) { got.push_back(i); });
  choice.Request("Материал", 1, {"PLA", "PETG", "ABS"});
  Frame(choice);
  ASSERT_TRUE(choice.HasStarted());
  auto list = std::dynamic_pointer_cast<g::ScrollElement>(choice.List());
  ASSERT_TRUE(list);
  // A divider, then each entry followed by a divider: the third entry is at 5.
  auto third = std::dynamic_pointer_cast<g::Button>(list->Elements.at(5));
  ASSERT_TRUE(third);
  third->OnClickEvent(*third);
  Frame(choice);
  EXPECT_EQ(got, (std::vector<int>{2}));
  EXPECT_TRUE(ScreenShown());
  choice.Request("Материал", 1, {"PLA", "PETG", "ABS"});
  Frame(choice);
  choice.back();
  Frame(choice);
  EXPECT_EQ(got, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace varnod::gui::widgets::input
