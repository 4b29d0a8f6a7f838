#include "server/core/configgen/template.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/format.h"

namespace varnod::configgen {

namespace {

struct Test {
  enum class Op { kNotEmpty, kEqual, kNotEqual };
  std::string field;
  Op op = Op::kNotEmpty;
  std::string literal;
};

}  // namespace

struct Template::Node {
  enum class Kind { kText, kField, kIf };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;         // kText: the text; kField: the field name
  std::vector<Test> tests;  // kIf: all must hold (one or two)
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

namespace {

using Node = Template::Node;

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && IsIdentStart(s.front()) && std::all_of(s.begin(), s.end(), IsIdentChar);
}

common::Error ParseError(int line, std::string_view what) {
  return common::Error(kTemplateParseError, common::Sprintf("line %d: %s", line, what));
}

// Reads the tests of an "if" action: TEST or TEST and TEST.
class ConditionParser {
 public:
  ConditionParser(std::string_view text, int line) : rest_(text), line_(line) {}

  common::Result<std::vector<Test>> Parse() {
    std::vector<Test> tests;
    while (true) {
      Test test;
      test.field = std::string(Word());
      if (!IsIdentifier(test.field)) {
        return common::Fail(ParseError(line_, common::Sprintf("expected a field name in condition, found %q",
                                                              std::string(test.field))));
      }
      Skip();
      if (rest_.starts_with("==") || rest_.starts_with("!=")) {
        test.op = rest_.starts_with("==") ? Test::Op::kEqual : Test::Op::kNotEqual;
        rest_.remove_prefix(2);
        Skip();
        if (rest_.empty() || rest_.front() != '"') {
          return common::Fail(ParseError(line_, "expected a quoted text after the comparison"));
        }
        const auto close = rest_.find('"', 1);
        if (close == std::string_view::npos) return common::Fail(ParseError(line_, "unterminated quoted text"));
        test.literal = std::string(rest_.substr(1, close - 1));
        rest_.remove_prefix(close + 1);
        Skip();
      }
      tests.push_back(std::move(test));
      if (rest_.empty()) return tests;
      const std::string_view before = rest_;
      if (Word() != "and") {
        return common::Fail(ParseError(line_, common::Sprintf("unexpected %q in condition", std::string(before))));
      }
      if (tests.size() == 2) {
        return common::Fail(ParseError(line_, "a condition joins at most two tests"));
      }
      Skip();
    }
  }

 private:
  void Skip() { rest_ = TrimBlanks(rest_); }
  // The next run of identifier characters (possibly empty), consumed.
  std::string_view Word() {
    Skip();
    std::size_t n = 0;
    while (n < rest_.size() && IsIdentChar(rest_[n])) ++n;
    const std::string_view word = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return word;
  }

  std::string_view rest_;
  int line_;
};

struct OpenIf {
  Node node;
  bool in_else = false;
};

int CountLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

common::Result<std::string_view> Lookup(std::span<const TemplateField> record, const std::string& name, int line) {
  for (const TemplateField& f : record) {
    if (f.name == name) return f.value;
  }
  return common::Fail(common::Error(
      kTemplateExecuteError, common::Sprintf("line %d: the record has no field %q", line, name)));
}

common::Status Render(const std::vector<Node>& nodes, std::span<const TemplateField> record, std::string& out) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText:
        out += node.text;
        break;
      case Node::Kind::kField:
        out += TRY(Lookup(record, node.text, node.line));
        break;
      case Node::Kind::kIf: {
        bool holds = true;
        for (const Test& test : node.tests) {
          const std::string_view value = TRY(Lookup(record, test.field, node.line));
          switch (test.op) {
            case Test::Op::kNotEmpty: holds = holds && !value.empty(); break;
            case Test::Op::kEqual: holds = holds && value == test.literal; break;
            case Test::Op::kNotEqual: holds = holds && value != test.literal; break;
          }
        }
        RETURN_IF_ERROR(Render(holds ? node.then : node.otherwise, record, out));
        break;
      }
    }
  }
  return common::Ok();
}

}  // namespace

common::Result<Template> Template::Parse(std::string_view text) {
  std::vector<Node> top;
  std::vector<OpenIf> open;
  auto current = [&]() -> std::vector<Node>& {
    if (open.empty()) return top;
    return open.back().in_else ? open.back().node.otherwise : open.back().node.then;
  };

  int line = 1;
  while (!text.empty()) {
    const auto start = text.find("{{");
    const std::string_view literal = text.substr(0, start);
    if (!literal.empty()) current().push_back(Node{Node::Kind::kText, line, std::string(literal), {}, {}, {}});
    line += CountLines(literal);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start + 2);

    const auto close = text.find("}}");
    if (close == std::string_view::npos) return common::Fail(ParseError(line, "unclosed action"));
    const std::string_view raw = text.substr(0, close);
    const std::string_view action = TrimBlanks(raw);
    const int action_line = line;
    line += CountLines(raw);
    text.remove_prefix(close + 2);

    if (action == "else") {
      if (open.empty() || open.back().in_else) {
        return common::Fail(ParseError(action_line, "{{else}} without an open {{if}}"));
      }
      open.back().in_else = true;
    } else if (action == "end") {
      if (open.empty()) return common::Fail(ParseError(action_line, "{{end}} without an open {{if}}"));
      Node done = std::move(open.back().node);
      open.pop_back();
      current().push_back(std::move(done));
    } else if (action == "if") {
      return common::Fail(ParseError(action_line, "{{if}} without a condition"));
    } else if (action.starts_with("if ") || action.starts_with("if\t")) {
      OpenIf frame;
      frame.node.kind = Node::Kind::kIf;
      frame.node.line = action_line;
      frame.node.tests = TRY(ConditionParser(action.substr(3), action_line).Parse());
      open.push_back(std::move(frame));
    } else if (IsIdentifier(action)) {
      current().push_back(Node{Node::Kind::kField, action_line, std::string(action), {}, {}, {}});
    } else {
      return common::Fail(ParseError(action_line, common::Sprintf("unexpected action %q", std::string(action))));
    }
  }
  if (!open.empty()) {
    return common::Fail(ParseError(open.back().node.line, "{{if}} without {{end}}"));
  }
  Template t;
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(top));
  return t;
}

common::Result<std::string> Template::Execute(std::span<const TemplateField> record) const {
  std::string out;
  if (nodes_) RETURN_IF_ERROR(Render(*nodes_, record, out));
  return out;
}

std::string RenderTemplate(std::string_view text, std::span<const TemplateField> record, std::string_view name) {
  auto parsed = Template::Parse(text);
  if (!parsed) {
    return common::Sprintf("# [%s] TEMPLATE PARSE ERROR: %s", std::string(name), parsed.error().Message());
  }
  auto rendered = parsed->Execute(record);
  if (!rendered) {
    return common::Sprintf("# [%s] TEMPLATE EXECUTE ERROR: %s", std::string(name), rendered.error().Message());
  }
  return std::move(*rendered);
}

}  // namespace varnod::configgen
