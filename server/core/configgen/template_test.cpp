#include "server/core/configgen/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnod::configgen {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A record of three fields for the table below.
struct Rec {
  std::string A, B, C;
  std::vector<TemplateField> Fields() const { return {{"A", A}, {"B", B}, {"C", C}}; }
};

TEST(TemplateTest, RendersPlaceholdersAndConditions) {
  struct Case {
    const char* name;
    const char* text;
    Rec rec;
    const char* want;
  };
  const Case cases[] = {
      {"placeholder copies the field unchanged", "x={{A}};", {"a b\n", "", ""}, "x=a b\n;"},
      {"blanks inside the braces", "{{ A }}", {"v", "", ""}, "v"},
      {"non-empty test", "{{if A}}yes{{end}}|{{if B}}no{{end}}", {"1", "", ""}, "yes|"},
      {"equal and not equal", "{{if A == \"x\"}}eq{{end}}{{if A != \"x\"}}ne{{end}}", {"y", "", ""}, "ne"},
      {"comparison with an empty literal", "{{if A == \"\"}}empty{{end}}", {"", "", ""}, "empty"},
      {"conjunction needs both", "{{if A == \"x\" and B}}both{{else}}not{{end}}", {"x", "", ""}, "not"},
      {"conjunction of two holding tests", "{{if A != \"y\" and B}}both{{end}}", {"x", "b", ""}, "both"},
      {"alternative part", "{{if C}}c{{else}}no c{{end}}", {"", "", ""}, "no c"},
      {"nested parts", "{{if A}}[{{if B}}b{{else}}{{C}}{{end}}]{{end}}", {"a", "", "c"}, "[c]"},
      // The line break after a left-out part stays: the text outside actions is copied.
      {"a left-out line keeps its break", "one\n{{if B}}two{{end}}\nthree", {"", "", ""}, "one\n\nthree"},
      {"a break inside the part goes with it", "one\n{{if B}}two\n{{end}}three", {"", "", ""}, "one\nthree"},
      {"a single brace is text", "{A} }}", {"", "", ""}, "{A} }}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(templateToStr(c.text, c.rec, "t"), c.want);
  }
}

TEST(TemplateTest, ParseErrorsBecomeOneCommentLine) {
  struct Case {
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {"a\nb {{A", "line 2: unclosed action"},
      {"{{else}}", "line 1: {{else}} without an open {{if}}"},
      {"{{if A}}x{{else}}y{{else}}z{{end}}", "{{else}} without an open {{if}}"},
      {"{{end}}", "{{end}} without an open {{if}}"},
      {"\n\n{{if A}}x", "line 3: {{if}} without {{end}}"},
      {"{{if}}x{{end}}", "{{if}} without a condition"},
      {"{{if A B}}x{{end}}", "unexpected \"B\" in condition"},
      {"{{if A == x}}{{end}}", "expected a quoted text"},
      {"{{if A == \"x}}{{end}}", "unterminated quoted text"},
      {"{{if A or B}}{{end}}", "unexpected \"or B\" in condition"},
      {"{{if A and B and C}}{{end}}", "at most two tests"},
      {"{{A.B}}", "unexpected action \"A.B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = templateToStr(c.text, Rec{}, "z_axis_x1");
    EXPECT_THAT(got, StartsWith("# [z_axis_x1] TEMPLATE PARSE ERROR: "));
    EXPECT_THAT(got, HasSubstr(c.detail));
    EXPECT_EQ(got.find('\n'), std::string::npos) << "one line without a break";
  }
}

TEST(TemplateTest, UnknownFieldIsAnExecuteError) {
  // In a placeholder and in a test alike; only a part that is left out is not looked at.
  for (const char* text : {"{{D}}", "{{if D}}x{{end}}", "{{if A}}{{D}}{{end}}", "{{if A and D == \"1\"}}{{end}}"}) {
    SCOPED_TRACE(text);
    const std::string got = templateToStr(text, Rec{"a", "", ""}, "powerloss");
    EXPECT_EQ(got, "# [powerloss] TEMPLATE EXECUTE ERROR: line 1: the record has no field \"D\"");
  }
  EXPECT_EQ(templateToStr("{{if B}}{{D}}{{end}}", Rec{}, "n"), "") << "a part that is left out is not executed";
}

}  // namespace
}  // namespace varnod::configgen
