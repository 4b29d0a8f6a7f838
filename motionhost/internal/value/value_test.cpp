#include "motionhost/internal/value/value.h"

#include <gtest/gtest.h>

namespace zelto::value {
namespace {

TEST(Value, MapKeepsFirstPositionAndLastValue) {
  Map m;
  m.Set("b", 1);
  m.Set("a", 2);
  m.Set("b", 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "b");
  EXPECT_EQ(m.entries()[0].second, Value(3));
  EXPECT_TRUE(m.Erase("b"));
  EXPECT_FALSE(m.Erase("b"));
  EXPECT_EQ(m.entries()[0].first, "a");
}

TEST(Value, LargeMapsKeepOrderThroughTheirIndex) {
  Map m;
  for (int i = 0; i < 500; ++i) m.Set("k" + std::to_string(i), i);
  m.Set("k3", "again");
  ASSERT_EQ(m.size(), 500u);
  EXPECT_EQ(m.entries()[3].first, "k3");
  EXPECT_EQ(m.Find("k3")->AsText(), "again");
  EXPECT_EQ(m.Find("k499")->AsInt(), 499);
  EXPECT_EQ(m.Find("k500"), nullptr);
  EXPECT_TRUE(m.Erase("k0"));
  EXPECT_FALSE(m.Erase("k0"));
  EXPECT_EQ(m.entries()[0].first, "k1");
  EXPECT_EQ(m.Find("k250")->AsInt(), 250);
  Map copy = m;
  copy.Set("k1", 0);
  EXPECT_EQ(m.Find("k1")->AsInt(), 1);
  EXPECT_EQ(copy.Find("k1")->AsInt(), 0);
  EXPECT_FALSE(copy == m);
}

TEST(Value, DeepEqualityDistinguishesTypes) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(List{1, "x", Map{{"k", List{true}}}}), Value(List{1, "x", Map{{"k", List{true}}}}));
  EXPECT_NE(Value(List{1, 2}), Value(List{1, 2.0}));
  // Maps compare as maps: order does not matter.
  EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(), Value(false));
}

TEST(Value, CopiesShareTheImmutableContents) {
  Map m{{"x", 1}};
  Value snapshot(m);
  m.Set("x", 2);  // the builder changes, the snapshot does not
  EXPECT_EQ(*snapshot.Find("x"), Value(1));
  Value copy = snapshot;
  EXPECT_EQ(&copy.AsMap(), &snapshot.AsMap());
}

// Taking the map out of a value must never change what another holder of it sees: a
// shared map is copied, and only a map no one else holds gives up its members.
TEST(Value, TakeMapMovesOnlyAnUnsharedMap) {
  const std::string long_text(1000, 't');
  Value sole(Map{{"script", long_text}, {"n", 1}});
  const char* const text_storage = sole.Find("script")->AsText().data();
  Map taken = std::move(sole).TakeMap();
  EXPECT_TRUE(sole.IsNull());
  EXPECT_EQ(taken.Find("script")->AsText().data(), text_storage) << "the members were copied";
  EXPECT_EQ(*taken.Find("n"), Value(1));

  Value shared(Map{{"script", long_text}});
  const Value other = shared;
  Map copied = std::move(shared).TakeMap();
  ASSERT_TRUE(other.IsMap());
  EXPECT_EQ(*other.Find("script"), Value(long_text));
  EXPECT_EQ(*copied.Find("script"), Value(long_text));
  copied.Set("script", "changed");
  EXPECT_EQ(*other.Find("script"), Value(long_text));

  // A member taken in place, as a decoded request hands on its parameters.
  Map outer{{"params", Map{{"x", 2}}}};
  Map inner = std::move(*outer.FindMutable("params")).TakeMap();
  EXPECT_EQ(*inner.Find("x"), Value(2));
  EXPECT_TRUE(outer.Find("params")->IsNull());
  EXPECT_EQ(outer.FindMutable("absent"), nullptr);
}

TEST(Value, JsonAndFormatterForms) {
  Value v(Map{{"b", List{1, 2.5, "t", nullptr}}, {"a", true}});
  EXPECT_EQ(ToJson(v).dump(), R"({"b":[1,2.5,"t",null],"a":true})");
  EXPECT_EQ(FromJson(ToJson(v)), v);
  EXPECT_EQ(common::Sprintf("%v", v), "map[a:true b:[1 2.5 t <nil>]]");
  EXPECT_EQ(common::Sprintf("%v", Value(2.0)), "2");
}

TEST(Value, ObjectsKeepTheirType) {
  auto p = std::make_shared<int>(5);
  Value v = Value::Object(p);
  EXPECT_EQ(v.AsObject<int>(), p);
  EXPECT_EQ(v.AsObject<double>(), nullptr);
  EXPECT_EQ(v, Value::Object(p));
}

}  // namespace
}  // namespace zelto::value
