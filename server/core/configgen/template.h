// The small text-template form the configuration sections are written in.
//
// A template is plain text with actions in double braces:
//   {{Field}}                      the text of the record's field, unchanged
//   {{if Field}}                   written when the field is not empty
//   {{if Field == "text"}}         written when the field equals the literal
//   {{if Field != "text"}}         written when it does not
//   {{if TEST and TEST}}           both tests, of the three forms above, hold
//   {{else}}                       the alternative of the innermost open "if"
//   {{end}}                        closes the innermost open "if"
// Everything outside actions, line breaks included, is copied as it stands, so a line
// whose condition fails keeps its line break unless the template puts the break inside
// the conditional part. Conditional parts nest. A literal holds no double quote.
//
// Records are plain structs whose fields are all text; each offers Fields(), the list of
// its field names with their values, which is all the engine sees of it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::configgen {

inline constexpr common::ErrorKind kTemplateParseError{"configgen template parse"};
inline constexpr common::ErrorKind kTemplateExecuteError{"configgen template execute"};

// One field of a record as the engine sees it. The views live as long as the record.
struct TemplateField {
  std::string_view name;
  std::string_view value;
};

class Template {
 public:
  // Parses `text`; errors name the line of the action that is wrong.
  static common::Result<Template> Parse(std::string_view text);
  // Renders the template with `record`; a placeholder or test that names a field the
  // record does not have is an error.
  common::Result<std::string> Execute(std::span<const TemplateField> record) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// Renders `text` with `record`. A template that does not parse or execute gives one
// comment line instead, "# [<name>] TEMPLATE PARSE ERROR: ..." or "... EXECUTE ERROR: ...",
// so the rest of the configuration is still produced; `name` appears only there.
std::string RenderTemplate(std::string_view text, std::span<const TemplateField> record,
                           std::string_view name);

template <typename Record>
std::string templateToStr(std::string_view text, const Record& record, std::string_view name) {
  const std::vector<TemplateField> fields = record.Fields();
  return RenderTemplate(text, fields, name);
}

}  // namespace varnod::configgen
