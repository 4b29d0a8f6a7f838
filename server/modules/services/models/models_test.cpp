/*
 * Pins the JSON form of the services module's records: layouts, parameter fields, forms and list
 * entries. The tests mostly go in a circle: a text is parsed, read into a record, written by the
 * Marshal functions and read again, and the result must equal the start. Exact texts are compared
 * where the spelling matters, since an integer and a floating value differ on the wire only by how
 * the number is written. Readers and writers report failure in their result, and the tests check
 * the message where clients could see which value was refused.
 */
#include "server/modules/services/models/models.h"

#include <gtest/gtest.h>

#include <string>

namespace varnod::modules::services {
namespace {

// Takes the parse result without a check, so the text given here must be valid JSON; a failed
// parse has no value to return.
common::Json Parse(const std::string& text) { return *common::JsonParse(text); }

// An absent key, a null and an empty object must all read as the same empty object, so later code
// can look up widget keys without a null case.
TEST(ServicesModels, LayoutWidgetDataReadsAsMapWhateverItsAbsence) {
  struct Case {
    const char* json;
    common::Json want;
  } cases[] = {
      {R"({"type":9,"title":"t"})", common::Json::object()},
      {R"({"type":9,"widget_data":null})", common::Json::object()},
      {R"({"type":9,"widget_data":{}})", common::Json::object()},
      {R"({"type":2,"widget_data":{"slot":1,"current_adjust":0.5}})", Parse(R"({"slot":1,"current_adjust":0.5})")},
  };
  for (const auto& c : cases) {
    auto l = ReadLayout(Parse(c.json));
    ASSERT_TRUE(l) << c.json << ": " << l.error().Message();
    EXPECT_TRUE(l->widget_data.is_object()) << c.json;
    EXPECT_EQ(l->widget_data, c.want) << c.json;
    // Written back, all five keys are there and the widget data is an object.
    auto text = MarshalLayout(*l);
    ASSERT_TRUE(text);
    auto back = Parse(*text);
    // The inputs give neither subtitle nor description, so this holds only if the writer puts out
    // empty members too.
    for (const char* key : {"type", "title", "subtitle", "description", "widget_data"}) EXPECT_TRUE(back.contains(key)) << key;
    EXPECT_TRUE(back["widget_data"].is_object());
  }
  // Absence is forgiven but a wrong kind is not: an array as widget data or a string as type fails
  // the read.
  EXPECT_FALSE(ReadLayout(Parse(R"({"type":1,"widget_data":[1]})")));
  EXPECT_FALSE(ReadLayout(Parse(R"({"type":"x"})")));
}

TEST(ServicesModels, OnlyTypeSixKeepsItsFieldsTyped) {
  // The two values differ only in spelling: 3 must become an int32 and 3.0 a double.
  const std::string fields = R"([{"id":"a","title":"A","value":3,"unit":"mm"},{"id":"b","title":"B","value":3.0,"unit":""}])";
  auto six = ReadLayout(Parse(R"({"type":6,"widget_data":{"fields":)" + fields + R"(,"note":"n"}})"));
  ASSERT_TRUE(six) << six.error().Message();
  ASSERT_EQ(six->param_fields.size(), 2u);
  EXPECT_EQ(six->param_fields[0].value, ParamValue(std::int32_t{3}));
  EXPECT_EQ(six->param_fields[1].value, ParamValue(3.0));
  // Reading type 6 moves the list out of the widget data into param_fields, so it is held once;
  // other keys such as "note" stay behind.
  EXPECT_FALSE(six->widget_data.contains("fields"));
  EXPECT_EQ(six->widget_data["note"], "n");
  // The kinds survive a round trip on the wire.
  auto text = MarshalLayout(*six);
  ASSERT_TRUE(text);
  // The comma closes the pattern: without it, the search for 3 would also match 3.0 and miss a
  // lost kind.
  EXPECT_NE(text->find(R"("value":3,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("value":3.0,)"), std::string::npos) << *text;
  auto again = ReadLayout(Parse(*text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *six);

  // The same fields under another type stay a plain JSON array in the widget data, and
  // param_fields stays empty.
  for (int type : {1, 4}) {
    auto other = ReadLayout(Parse(R"({"type":)" + std::to_string(type) + R"(,"widget_data":{"fields":)" + fields + "}}"));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->param_fields.empty());
    EXPECT_TRUE(other->widget_data["fields"].is_array()) << type;
  }
  // A broken parameter fails the whole layout.
  auto bad = ReadLayout(Parse(R"({"type":6,"widget_data":{"fields":[{"id":"a","value":true}]}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid ParamField integer "true": invalid syntax)");
  // Layout types above 11 are valid on the wire.
  auto twelve = ReadLayout(Parse(R"({"type":12})"));
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->type, 12);
}

// Each writable value is compared as a whole text and then read back. Doubles keep a mark of their
// kind, a decimal point or an exponent: 2.0 is written "2.0" and 2000000.0 is written "2e+06", so
// neither can come back as an integer.
TEST(ServicesModels, ParamFieldValueCoding) {
  struct Case {
    ParamValue value;
    const char* text;  // null: writing fails with `error`
    const char* error;
  } cases[] = {
      {std::int32_t{3}, "3", nullptr},
      {std::int32_t{-12}, "-12", nullptr},
      {3.0, "3.0", nullptr},
      {2.0, "2.0", nullptr},
      {0.5, "0.5", nullptr},
      {2000000.0, "2e+06", nullptr},
      {123456.0, "123456.0", nullptr},
      {0.00001, "1e-05", nullptr},
      {0.0000001, "1e-07", nullptr},
      {0.0001, "0.0001", nullptr},
      {std::string("x\"y"), R"("x\"y")", nullptr},
      {std::monostate{}, nullptr, "unsupported ParamField value type <nil>"},
      {true, nullptr, "unsupported ParamField value type bool"},
  };
  for (const auto& c : cases) {
    // With no min or max and a step of 0, the expected text ends after the unit.
    ParamField f{"id", "T", c.value, "mm", std::nullopt, std::nullopt, 0};
    auto text = MarshalParamField(f);
    if (c.text == nullptr) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(text) << c.text << ": " << text.error().Message();
    EXPECT_EQ(*text, std::string(R"({"id":"id","title":"T","value":)") + c.text + R"(,"unit":"mm"})");
    auto back = ReadParamField(Parse(*text));
    ASSERT_TRUE(back) << c.text;
    // Equality covers the kind held as well as the number, so an int32 3 that came back as the
    // double 3.0 would fail here.
    EXPECT_EQ(back->value, c.value) << c.text;
  }
}

// A value that is neither a string nor a number with a point or exponent is taken as an integer,
// so true, null and [1] fail with the integer message. 9999999999 exceeds the int32 maximum of
// 2147483647 and is refused, not turned into a double.
TEST(ServicesModels, ParamFieldReadingAndOptionalMembers) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  } cases[] = {
      {R"({"id":"a"})", "ParamField value is required"},
      {R"({"id":"a","value":true})", R"(invalid ParamField integer "true": invalid syntax)"},
      {R"({"id":"a","value":null})", R"(invalid ParamField integer "null": invalid syntax)"},
      {R"({"id":"a","value":[1]})", R"(invalid ParamField integer "[1]": invalid syntax)"},
      {R"({"id":"a","value":9999999999})", R"(invalid ParamField integer "9999999999": value out of range)"},
      {R"({"id":"a","value":1e3})", nullptr},
      {R"({"id":"a","value":"s","min":-1,"max":5,"step":2})", nullptr},
  };
  for (const auto& c : cases) {
    auto f = ReadParamField(Parse(c.json));
    if (c.error != nullptr) {
      ASSERT_FALSE(f) << c.json;
      EXPECT_EQ(f.error().Message(), c.error);
    } else {
      ASSERT_TRUE(f) << c.json << ": " << f.error().Message();
    }
  }
  // The exponent alone makes the number a double: 1e3 gives 1000.0, not the int32 1000.
  auto exp = ReadParamField(Parse(R"({"value":1e3})"));
  EXPECT_EQ(exp->value, ParamValue(1000.0));

  // Unset min and max and a zero step are left out, while an empty unit is still written.
  ParamField bare{"a", "A", std::int32_t{1}, "", std::nullopt, std::nullopt, 0};
  EXPECT_EQ(*MarshalParamField(bare), R"({"id":"a","title":"A","value":1,"unit":""})");
  ParamField full{"a", "A", std::int32_t{1}, "", -3, 7, 2};
  EXPECT_EQ(*MarshalParamField(full), R"({"id":"a","title":"A","value":1,"unit":"","min":-3,"max":7,"step":2})");
  EXPECT_EQ(*ReadParamField(Parse(*MarshalParamField(full))), full);
}

TEST(ServicesModels, FormsOnTheWire) {
  FullFormWithProgress form;
  form.buttons = {{"OK", false, "continue"}, {"<home>", true, "cancel"}};
  form.layout = fixed_layouts::PreheatOff();
  form.id = 7;
  // Without a tracker the "progress" key is missing altogether, not present as null.
  auto text = MarshalFullFormWithProgress(form);
  ASSERT_TRUE(text);
  EXPECT_FALSE(Parse(*text).contains("progress")) << *text;
  EXPECT_EQ(Parse(*text)["buttons"][1]["disabled"], true);

  form.progress = ProgressTracker{1, 3, 50};
  text = MarshalFullFormWithProgress(form);
  ASSERT_TRUE(text);
  auto j = Parse(*text);
  EXPECT_EQ(j["progress"]["current_stage_progress"], 50.0);
  EXPECT_EQ(j.get<FullFormWithProgress>(), form);

  FullForm plain{form.buttons, form.layout, 7};
  auto plain_text = MarshalFullForm(plain);
  ASSERT_TRUE(plain_text);
  EXPECT_EQ(Parse(*plain_text).get<FullForm>(), plain);
  // The Json conversion and the marshalled text must describe the same tree, so a change to one
  // writer has to be made in the other.
  EXPECT_EQ(common::Json(plain), Parse(*plain_text));

  // Its Json tree carries an absent value as null.
  Layout params = fixed_layouts::Make(LayoutParamSelector, "p");
  // The tree conversion cannot fail, so a value that MarshalParamField refuses shows up here as
  // null.
  params.param_fields.push_back(ParamField{"a", "A", std::monostate{}, "", std::nullopt, std::nullopt, 0});
  EXPECT_TRUE(LayoutToJson(params)["widget_data"]["fields"][0]["value"].is_null());

  // A form whose parameter cannot be written does not go out half written.
  FullForm broken;
  broken.layout.type = LayoutParamSelector;
  broken.layout.param_fields.push_back(ParamField{});
  EXPECT_FALSE(MarshalFullForm(broken));
}

TEST(ServicesModels, ListRecords) {
  ServicesList list;
  list.groups["root"] = {{0, "Z", 2}};
  // A menu entry without a service stands for a whole group and is written with an explicit null,
  // unlike the absent progress of a form.
  list.menu = {{"root", ServiceDescription{0, "Z", 2}}, {"1diagnostic", std::nullopt}};
  auto j = common::Json(list);
  EXPECT_TRUE(j["menu"][1]["service"].is_null());
  EXPECT_EQ(j["menu"][0]["service"]["print_availability"], 2);
  EXPECT_EQ(j.get<ServicesList>(), list);
  // The dumped text is compared, so key order and the uneven spelling of "Value" and "updId" are
  // part of the format.
  EXPECT_EQ(common::Json(Field{"t", "v"}).dump(), R"({"title":"t","Value":"v"})");
  EXPECT_EQ(common::Json(SendInteraction{"a", 3}).dump(), R"({"id":"a","updId":3})");
}

}  // namespace
}  // namespace varnod::modules::services
