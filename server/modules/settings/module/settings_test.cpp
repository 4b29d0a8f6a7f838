// The entry builders and the setter wrappers every change of a setting passes.
#include "server/modules/settings/module/settings.h"

#include <gtest/gtest.h>

#include "server/core/modframe/testing/log_capture.h"

namespace varnod::modules::settings {
namespace {

using modframe::testing::LogCapture;

Requirement Fixed(const char* group, const char* name, bool met) { return {group, name, 0, [met] { return met; }}; }

// A toggle kept in a local variable, with a setter that can be made to fail.
struct Box {
  std::optional<bool> value;
  bool fail_set = false;
  int sets = 0;
  EntryArgs<bool> Args(Requirements reqs = {}, Criterion<bool> criterion = requirements::Always<bool>) {
    EntryArgs<bool> a;
    a.ID = "toggle";
    a.Title = "Toggle";
    a.requirements = std::move(reqs);
    a.criterion = std::move(criterion);
    a.getter = [this]() -> common::Result<bool> {
      if (!value) return common::Fail(kSettingsError, "unable to find key toggle");
      return *value;
    };
    a.setter = [this](const bool& v) -> common::Status {
      ++sets;
      if (fail_set) return common::Fail(kSettingsError, "store is full");
      value = v;
      return common::Ok();
    };
    a.def = true;
    a.reg = true;
    return a;
  }
};

common::Status Apply(const std::string& id, const common::Json& value) {
  auto record = lookupSetter(id);
  if (!record) return common::Fail(kSettingsError, "not registered");
  return record->setter(value);
}

TEST(SettingsEntry, RequirementsGuardTheValuesTheirCriterionCovers) {
  struct Case {
    const char* name;
    Criterion<bool> criterion;
    bool accepted;  // the value that passes while the requirement is unmet
  };
  const Case cases[] = {{"on true", requirements::OnBoolTrue, false}, {"on false", requirements::OnBoolFalse, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    box.value = false;
    const SettingsEntry e = createSettingsEntry(box.Args({Fixed("gcode_player", "idle", false)}, c.criterion));
    EXPECT_FALSE(e.Editable);
    ASSERT_EQ(e.Requirements.size(), 1u);
    EXPECT_EQ(e.Requirements[0].Group, "gcode_player");
    EXPECT_TRUE(Apply("toggle", c.accepted));
    EXPECT_EQ(box.value, c.accepted);
    auto refused = Apply("toggle", !c.accepted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Не выполнены условия:\n- gcode_player:idle\n");
    EXPECT_EQ(box.value, c.accepted) << "a refused value is not stored";
  }
}

TEST(SettingsEntry, UnmetRequirementsAreListedInOrder) {
  Box box;
  box.value = true;
  (void)createSettingsEntry(box.Args({Fixed("a", "one", false), Fixed("b", "two", true), Fixed("c", "three", false)}));
  auto refused = Apply("toggle", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Не выполнены условия:\n- a:one\n- c:three\n");
  EXPECT_EQ(common::Json(lookupSetter("toggle")->entry).dump(),
            R"({"ID":"toggle","Title":"Toggle","Description":"","Editable":false,"Value":true,"Unit":"",)"
            R"("Requirements":[{"Group":"a","Name":"one","TargetID":0},{"Group":"c","Name":"three","TargetID":0}],)"
            R"("ValidateRange":null,"Gatekeep":false})");
}

TEST(SettingsEntry, AMissingValueIsStoredAsTheDefaultOrShownAsZero) {
  {
    Box box;
    LogCapture log;
    const SettingsEntry e = createSettingsEntry(box.Args());
    EXPECT_EQ(e.Value, true);
    EXPECT_EQ(box.value, true) << "the default was written";
    EXPECT_TRUE(log.HasLine("unable to find key toggle"));
  }
  {
    Box box;
    box.fail_set = true;
    LogCapture log;
    const SettingsEntry e = createSettingsEntry(box.Args());
    EXPECT_EQ(e.Value, false) << "the zero value";
    EXPECT_TRUE(log.HasLine("unable to save, default true"));
  }
}

TEST(SettingsEntry, ValuesMustHaveTheSettingsOwnType) {
  double stored = 50;
  EntryArgs<double> number;
  number.ID = "number";
  number.getter = [&] { return common::Result<double>(stored); };
  number.setter = [&](const double& v) {
    stored = v;
    return common::Ok();
  };
  number.ValidateRange = common::Json::array({30, 100});
  number.reg = true;
  (void)createSettingsEntry(number);
  EntryArgs<std::int32_t> integer;
  integer.ID = "integer";
  integer.getter = [] { return common::Result<std::int32_t>(7); };
  integer.setter = [](const std::int32_t&) { return common::Ok(); };
  integer.reg = true;
  (void)createSettingsEntry(integer);
  EntryArgs<Empty> header;
  header.ID = "header";
  header.getter = [] { return common::Result<Empty>(Empty{}); };
  header.setter = [](const Empty&) { return common::Ok(); };
  header.reg = true;
  EXPECT_EQ(createSettingsEntry(header).Value, common::Json::object());
  Box box;
  box.value = true;
  (void)createSettingsEntry(box.Args());

  struct Case {
    const char* id;
    common::Json value;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"number", 30, ""},
      {"number", 100.0, ""},
      {"number", 29.9, kOutOfRange},
      {"number", 100.1, kOutOfRange},
      {"number", "50", kCastFailed},
      {"toggle", 1, kCastFailed},
      {"toggle", false, ""},
      {"integer", 7, kCastFailed},
      {"header", common::Json::object(), kCastFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.value.dump());
    const double before = stored;
    auto st = Apply(c.id, c.value);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(stored, before);
    }
  }
  EXPECT_EQ(stored, 100);
  EXPECT_EQ(box.value, false);
}

TEST(SettingsEntry, AMalformedRangeIsLoggedAndNotEnforced) {
  double stored = 0;
  EntryArgs<double> a;
  a.ID = "loose";
  a.getter = [&] { return common::Result<double>(stored); };
  a.setter = [&](const double& v) {
    stored = v;
    return common::Ok();
  };
  a.ValidateRange = common::Json::array({"low", 10});
  a.reg = true;
  (void)createSettingsEntry(a);
  LogCapture log;
  EXPECT_TRUE(Apply("loose", 500));
  EXPECT_EQ(stored, 500);
  EXPECT_TRUE(log.HasLine("value min is not good"));
}

TEST(ChoiceEntry, ValuesAreMatchedByValueAfterConversion) {
  storage::SpeedMode mode{7};  // matches no choice
  ChoiceArgs<storage::SpeedMode> a;
  a.ID = "mode";
  a.getter = [&] { return common::Result<storage::SpeedMode>(mode); };
  a.setter = [&](const storage::SpeedMode& m) {
    mode = m;
    return common::Ok();
  };
  a.choices = {{"silent", "Тихий", {0}}, {"std", "Стандарт", {1}}, {"fast", "Быстрый", {2}}};
  a.reg = true;
  const SettingsEntry e = createChoiceSettingsEntry(a);
  EXPECT_EQ(e.Value.dump(),
            R"({"ChoiceItems":[{"ID":"silent","Label":"Тихий","Value":0},{"ID":"std","Label":"Стандарт","Value":1},)"
            R"({"ID":"fast","Label":"Быстрый","Value":2}],"CurrentlySelectedID":""})");
  EXPECT_TRUE(e.ValidateRange.is_null());

  for (int v : {0, 1, 2}) {
    EXPECT_TRUE(Apply("mode", v));
    EXPECT_EQ(mode.value, v);
  }
  EXPECT_TRUE(Apply("mode", 1.0)) << "an integral float is a speed mode";
  auto not_choice = Apply("mode", 3);
  ASSERT_FALSE(not_choice);
  EXPECT_EQ(not_choice.error().Message(), kNotAChoice);
  for (const common::Json& bad : {common::Json("1"), common::Json(2.5), common::Json(300)}) {
    SCOPED_TRACE(bad.dump());
    auto st = Apply("mode", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("unable to cast value to required type: ", 0), 0u) << st.error().Message();
  }
  EXPECT_EQ(mode.value, 1);
}

TEST(SettingsEntry, GatekeptEntriesAreMarkedCopies) {
  Box box;
  box.value = false;
  EntryArgs<bool> a = box.Args();
  a.hook = [](const common::Json&) { return common::Ok(); };
  const SettingsEntry e = createGatekeptSetting(a);
  EXPECT_EQ(e.Title, "[DBG] Toggle");
  EXPECT_TRUE(e.Gatekeep);
  EXPECT_FALSE(e.OnEditHook);
  const SettingsEntry plain = createSettingsEntry(a);
  EXPECT_FALSE(plain.Gatekeep);
  EXPECT_TRUE(plain.ToGatekept().Gatekeep);
  EXPECT_FALSE(plain.Gatekeep) << "ToGatekept leaves its receiver alone";
}

TEST(SettingsEntry, ClientsDecodeChoicesAndPlainValues) {
  const common::Json list = common::Json::parse(
      R"([{"ID":"speedmode","Editable":true,"Value":{"ChoiceItems":[{"ID":"a","Label":"A","Value":0}],"CurrentlySelectedID":"a"},)"
      R"("Requirements":[{"Group":"g","Name":"n","TargetID":1}],"ValidateRange":null},)"
      R"({"ID":"filament_presence","Value":{}},{"ID":"x","Value":null,"ValidateRange":[0,100]}])");
  const auto entries = list.get<std::vector<SettingsEntry>>();
  ASSERT_EQ(entries.size(), 3u);
  auto choice = entries[0].AsChoice();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->CurrentlySelectedID, "a");
  EXPECT_EQ(choice->ChoiceItems[0].Value, 0);
  EXPECT_EQ(entries[0].Requirements[0].TargetID, 1);
  EXPECT_FALSE(entries[1].AsChoice());
  EXPECT_EQ(entries[1].Value, common::Json::object());
  EXPECT_TRUE(entries[2].Value.is_null());
  EXPECT_EQ(entries[2].ValidateRange, common::Json::array({0, 100}));
}

}  // namespace
}  // namespace varnod::modules::settings
