/*
 * Turns template text into a tree of nodes and renders that tree against a context. Compile passes
 * the text through ScanTemplate, which cuts it into text, expression and statement tokens, and
 * then through TemplateParser, which nests the statements by recursion. Every token carries its
 * line, so syntax errors can point into the script. Render walks the finished tree, which is
 * shared as const; between renders only the output size hint and the thread's budget carry over.
 */
#include "motionhost/internal/extras/gcode_macro/template.h"

#include <algorithm>
#include <initializer_list>

#include "common/format.h"
#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/eval.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"

namespace zelto::gcode_macro {

namespace {

using common::Fail;
using common::Result;

common::Error EndOfTemplate(int line) { return MakeSyntaxError(line, "unexpected end of template"); }

int CountLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// TrimUnicodeSpace trims both ends, so only the start of its result is used here and the white
// space at the end of `s` stays. The result must be a view into `s` for the pointer difference to
// mean anything.
std::string_view TrimLeft(std::string_view s) {
  const std::string_view t = TrimUnicodeSpace(s);
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view TrimRight(std::string_view s) {
  const std::string_view t = TrimUnicodeSpace(s);
  // For an all-blank text the answer is empty whatever position the trimmed view points to, so no
  // offset is computed from it.
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// From an opening quote at `i`: the index after its closing quote, or the end of the
// text when the quote is never closed.
std::size_t SkipQuoted(std::string_view s, std::size_t i) {
  const char quote = s[i];
  std::size_t j = i + 1;
  while (j < s.size()) {
    // A backslash takes the next character with it, so an escaped quote does not close the string.
    // When the backslash is the last character, `j` ends up past the end; the loop stops and the
    // size is returned, so callers get no index beyond the text.
    if (s[j] == '\\') {
      j += 2;
    } else if (s[j] == quote) {
      return j + 1;
    } else {
      ++j;
    }
  }
  return s.size();
}

}  // namespace

// Finds the '}' that ends a `{...}` expression, given `start` just after its opening brace. Quoted
// strings are skipped and brackets counted, so in `{d['}']}` the quoted brace is passed over and
// the last one is returned. Bracket kinds are not matched against each other.
Result<std::size_t> FindSingleBraceClose(std::string_view script, std::size_t start, int line) {
  int depth = 0;
  std::size_t i = start;
  while (i < script.size()) {
    const char c = script[i];
    if (c == '\'' || c == '"') {
      i = SkipQuoted(script, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // A stray ')' or ']' must not take the depth to -1, because the closing '}' is recognised
      // only at depth 0.
      if (depth > 0) --depth;
    } else if (c == '}') {
      if (depth == 0) return i;
      --depth;
    }
    ++i;
  }
  return Fail(EndOfTemplate(line));
}

// Finds the start of a two-character delimiter. A comment is searched as raw text, so the
// apostrophe in `{# don't #}` opens no string. In the other tags quoted strings are skipped, but
// brackets are not counted: the first delimiter outside quotes closes the tag.
Result<std::size_t> FindTemplateClose(std::string_view script, std::size_t start, std::string_view delimiter,
                                      bool comment, int line) {
  if (comment) {
    const std::size_t at = script.find(delimiter, start);
    if (at == std::string_view::npos) return Fail(EndOfTemplate(line));
    return at;
  }
  std::size_t i = start;
  while (i < script.size()) {
    const char c = script[i];
    if (c == '\'' || c == '"') {
      i = SkipQuoted(script, i);
      continue;
    }
    if (script.substr(i, delimiter.size()) == delimiter) return i;
    ++i;
  }
  return Fail(EndOfTemplate(line));
}

// Each pass of the loop takes the text before the next '{' and then the tag itself. A '-' at the
// inner edge of a tag trims the text on that side: "a {%- if x -%} b" gives the text "a", the
// statement "if x" and the text "b". Comments produce no token, but their dashes still trim.
Result<std::vector<TemplateToken>> ScanTemplate(std::string_view script) {
  std::vector<TemplateToken> tokens;
  std::size_t pos = 0;
  int line = 1;
  bool trim_next = false;
  // `trim_next` was set by the tag before this chunk. A chunk left empty adds no token, and `at`
  // is the line where the chunk began before trimming.
  auto add_text = [&](std::string_view chunk, int at) {
    if (trim_next) chunk = TrimLeft(chunk);
    if (!chunk.empty()) tokens.push_back(TemplateToken{TemplateTokenKind::kText, std::string(chunk), at});
  };
  while (pos < script.size()) {
    const std::size_t brace = script.find('{', pos);
    if (brace == std::string_view::npos) {
      add_text(script.substr(pos), line);
      break;
    }
    if (brace + 1 == script.size()) return Fail(EndOfTemplate(line));
    const char kind_char = script[brace + 1];
    const bool comment = kind_char == '#';
    // Any other character after '{' opens the one-brace form, where that character already belongs
    // to the content.
    const bool single = kind_char != '#' && kind_char != '%' && kind_char != '{';
    std::size_t content_start = brace + (single ? 1 : 2);
    const std::string_view chunk = script.substr(pos, brace - pos);
    add_text(chunk, line);
    const int tag_line = line + CountLines(chunk);
    if (content_start < script.size() && script[content_start] == '-') {
      ++content_start;
      // The last token is not always the chunk just added: when that chunk is empty and a comment
      // stands before this tag, it is the text in front of the comment, which is then trimmed.
      if (!tokens.empty() && tokens.back().kind == TemplateTokenKind::kText) {
        std::string& text = tokens.back().text;
        text.resize(TrimRight(text).size());
      }
    }
    std::size_t end = 0;
    if (single) {
      end = TRY(FindSingleBraceClose(script, content_start, tag_line));
    } else {
      const std::string_view delimiter = comment ? "#}" : (kind_char == '%' ? "%}" : "}}");
      end = TRY(FindTemplateClose(script, content_start, delimiter, comment, tag_line));
    }
    std::string_view content = script.substr(content_start, end - content_start);
    // The opening dash is already behind `content_start`, so the single dash in `{{-}}` is not
    // counted for both sides.
    const bool trim = !content.empty() && content.back() == '-';
    if (trim) content.remove_suffix(1);
    const std::size_t next = end + (single ? 1 : 2);
    // Both `{...}` and `{{...}}` become expression tokens, and the parser cannot tell them apart.
    if (!comment) {
      tokens.push_back(TemplateToken{kind_char == '%' ? TemplateTokenKind::kStatement : TemplateTokenKind::kExpression,
                                     std::string(TrimUnicodeSpace(content)), tag_line});
    }
    // Newlines inside the tag, comments included, are added here, which keeps later line numbers
    // right after a tag that spans lines.
    line = tag_line + CountLines(script.substr(brace, next - brace));
    pos = next;
    trim_next = trim;
  }
  return tokens;
}

// Accepts a letter or underscore followed by letters, underscores and digits, by Unicode class:
// "x1" passes, "1x" does not. Empty text and invalid UTF-8 are refused. Reserved words are not
// checked.
bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  bool first = true;
  while (!text.empty()) {
    const common::Rune r = common::DecodeRune(text);
    if (common::IsRuneError(r)) return false;
    const bool ok = r.r == '_' || IsUnicodeLetter(r.r) || (!first && IsUnicodeDigit(r.r));
    if (!ok) return false;
    first = false;
    text.remove_prefix(r.width);
  }
  return true;
}

// Returns the byte index of the first " in " outside quotes and brackets, or -1. For "k, v in d"
// it is 4, the space before the word. Plain spaces are needed on both sides; a tab or newline
// there does not match.
int FindForIn(std::string_view header) {
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (depth == 0 && header.substr(i, 4) == " in ") return static_cast<int>(i);
  }
  return -1;
}

// Splits "k, v" into its names. Doubled or trailing commas and empty text all leave an empty part,
// which IsIdentifier refuses, so a successful result has at least one name.
Result<std::vector<std::string>> ParseForTargets(std::string_view text, int line) {
  std::vector<std::string> targets;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = TrimUnicodeSpace(text.substr(0, comma));
    if (!IsIdentifier(part)) return Fail(MakeSyntaxError(line, common::Sprintf("invalid for target '%s'", part)));
    targets.emplace_back(part);
    if (comma == std::string_view::npos) return targets;
    text.remove_prefix(comma + 1);
  }
}

namespace {

bool NodesReadName(const NodeList& nodes, std::string_view name);

// Tells whether rendering the node might read `name`. The answer may err toward true: a nested
// `for` that reads its own `loop` also counts for the loop around it. The target of a `set` is a
// write and does not count.
bool NodeReadsName(const TemplateNode& node, std::string_view name) {
  switch (node.kind) {
    case NodeKind::kText: return false;
    case NodeKind::kExpression: return ExprReadsName(*static_cast<const ExpressionNode&>(node).expr, name);
    case NodeKind::kSet: return ExprReadsName(*static_cast<const SetNode&>(node).value, name);
    case NodeKind::kIf: {
      const auto& n = static_cast<const IfNode&>(node);
      for (const auto& b : n.branches) {
        if (ExprReadsName(*b.cond, name) || NodesReadName(b.body, name)) return true;
      }
      return NodesReadName(n.else_nodes, name);
    }
    case NodeKind::kFor: {
      const auto& n = static_cast<const ForNode&>(node);
      return ExprReadsName(*n.iter, name) || NodesReadName(n.body, name) || NodesReadName(n.else_nodes, name);
    }
  }
  // A kind outside the switch counts as a reader, since a wrong "no" would hide a use of the name
  // and a wrong "yes" would not.
  return true;
}

bool NodesReadName(const NodeList& nodes, std::string_view name) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodePtr& n) { return NodeReadsName(*n, name); });
}

// The first white-space separated word of a statement.
std::string_view Keyword(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const common::Rune r = common::DecodeRune(text.substr(i));
    // Only white space ends the word: `{% if(x) %}` yields the keyword "if(x)", which ParseBlock
    // rejects as unsupported.
    if (!common::IsRuneError(r) && IsUnicodeSpace(r.r)) break;
    i += r.width;
  }
  return text.substr(0, i);
}

std::string_view After(std::string_view text, std::size_t n) {
  return TrimUnicodeSpace(text.size() > n ? text.substr(n) : std::string_view());
}

// Recursive descent over the tokens with one shared cursor, `pos_`. ParseBlock stops in front of a
// stop keyword without consuming it; the statement that asked for the stop steps over it.
// `tokens_` does not change after construction, so references to tokens and views of their text
// stay valid through the recursion.
class TemplateParser {
 public:
  explicit TemplateParser(std::vector<TemplateToken> tokens) : tokens_(std::move(tokens)) {}

  struct Block {
    NodeList nodes;
    std::string_view stop;  // the stop keyword met, empty at the end of the tokens
  };

  Result<Block> ParseBlock(std::initializer_list<std::string_view> stop) {
    Block block;
    while (pos_ < tokens_.size()) {
      const TemplateToken& t = tokens_[pos_];
      switch (t.kind) {
        case TemplateTokenKind::kText:
          block.nodes.push_back(std::make_unique<TextNode>(t.text));
          ++pos_;
          break;
        case TemplateTokenKind::kExpression:
          block.nodes.push_back(std::make_unique<ExpressionNode>(TRY(ParseTemplateExpression(t.text, t.line))));
          ++pos_;
          break;
        case TemplateTokenKind::kStatement: {
          const std::string_view keyword = Keyword(t.text);
          for (std::string_view s : stop) {
            if (s == keyword) {
              // `s` comes from the caller's literals rather than from the token, and `pos_` stays
              // on the stop statement because ParseIf still has to read the condition of an `elif`
              // there.
              block.stop = s;
              return block;
            }
          }
          // The opening statement must be passed before its body is parsed, or the inner
          // ParseBlock would meet it again and recurse.
          ++pos_;
          if (keyword == "if") {
            block.nodes.push_back(TRY(ParseIf(t)));
          } else if (keyword == "for") {
            block.nodes.push_back(TRY(ParseFor(t)));
          } else if (keyword == "set") {
            block.nodes.push_back(TRY(ParseSet(t)));
          } else if (keyword == "elif" || keyword == "else" || keyword == "endif" || keyword == "endfor") {
            // These words get here only when the enclosing block does not stop at them, such as an
            // `endfor` inside an `if` or an `else` at the top level.
            return Fail(MakeSyntaxError(t.line, common::Sprintf("unexpected '%s'", keyword)));
          } else {
            return Fail(MakeSyntaxError(t.line, common::Sprintf("unsupported template statement '%s'", keyword)));
          }
        }
      }
    }
    // Running out of tokens leaves `stop` empty: that is success for the whole template, while an
    // open `if` or `for` turns it into an error in ParseElseAndEnd.
    return block;
  }

 private:
  // Statements nest by recursion, in the parser and again when they render.
  struct Nesting {
    // Counts the open `if` and `for` statements. The destructor lowers the count on every way out,
    // including the early returns of TRY.
    explicit Nesting(TemplateParser& p) : parser(p) { ++parser.depth_; }
    ~Nesting() { --parser.depth_; }
    TemplateParser& parser;
  };
  // Call it after the Nesting guard has counted the statement itself: kMaxNesting levels pass and
  // the next one fails.
  common::Status Deeper(const TemplateToken& statement) const {
    if (depth_ > kMaxNesting) return Fail(MakeSyntaxError(statement.line, "statements nested too deeply"));
    return common::Ok();
  }

  // After a block that stopped at "else" or at the end keyword: the else block, if any,
  // then the end keyword, which must be there.
  Result<NodeList> ParseElseAndEnd(Block& block, std::string_view end, const TemplateToken& statement) {
    NodeList else_nodes;
    if (block.stop == "else") {
      ++pos_;
      // Stopping only at the end keyword makes a second `else`, or an `elif` after `else`, an
      // unexpected word. The caller has already moved the nodes out of `block`, so overwriting it
      // loses nothing.
      block = TRY(ParseBlock({end}));
      else_nodes = std::move(block.nodes);
    }
    if (block.stop != end) {
      return Fail(MakeSyntaxError(statement.line,
                                  common::Sprintf("unexpected end of template, expected '%s'", end)));
    }
    ++pos_;
    return else_nodes;
  }

  // Each turn of the loop parses one body and pairs it with the condition read before it. `if a`,
  // `elif b`, `else`, `endif` give two branches, with the last body in `else_nodes`. An `elif`
  // adds a branch, not a nesting level.
  Result<NodePtr> ParseIf(const TemplateToken& statement) {
    const Nesting nesting(*this);
    RETURN_IF_ERROR(Deeper(statement));
    auto node = std::make_unique<IfNode>();
    ExprPtr cond = TRY(ParseTemplateExpression(After(statement.text, 2), statement.line));
    while (true) {
      Block block = TRY(ParseBlock({"elif", "else", "endif"}));
      node->branches.push_back(IfBranch{std::move(cond), std::move(block.nodes)});
      if (block.stop == "elif") {
        const TemplateToken& elif = tokens_[pos_++];
        cond = TRY(ParseTemplateExpression(After(elif.text, 4), elif.line));
        continue;
      }
      node->else_nodes = TRY(ParseElseAndEnd(block, "endif", statement));
      return NodePtr(std::move(node));
    }
  }

  Result<NodePtr> ParseFor(const TemplateToken& statement) {
    const Nesting nesting(*this);
    RETURN_IF_ERROR(Deeper(statement));
    const std::string_view header = After(statement.text, 3);
    const int in = FindForIn(header);
    if (in < 0) return Fail(MakeSyntaxError(statement.line, "expected 'in' in for statement"));
    auto node = std::make_unique<ForNode>();
    const auto at = static_cast<std::size_t>(in);
    node->targets = TRY(ParseForTargets(TrimUnicodeSpace(header.substr(0, at)), statement.line));
    // The match is four bytes long, so for "k, v in d" the targets are the first 4 bytes and the
    // iterable starts at byte 8.
    node->iter = TRY(ParseTemplateExpression(TrimUnicodeSpace(header.substr(at + 4)), statement.line));
    Block block = TRY(ParseBlock({"else", "endfor"}));
    node->body = std::move(block.nodes);
    node->else_nodes = TRY(ParseElseAndEnd(block, "endfor", statement));
    // Worked out once, when the body is complete, so a render need not search the tree. Only the
    // body counts, not the `else` part.
    node->body_reads_loop = NodesReadName(node->body, "loop");
    return NodePtr(std::move(node));
  }

  Result<NodePtr> ParseSet(const TemplateToken& statement) {
    const std::string_view header = After(statement.text, 3);
    const std::size_t eq = header.find('=');
    // The first '=' splits the statement, so `x = a == b` assigns the comparison, while `x == 1`
    // has no assignment and is refused. The target must be one plain name; `a, b = c` fails the
    // identifier check below.
    if (eq == std::string_view::npos || header.substr(eq, 2) == "==") {
      return Fail(MakeSyntaxError(statement.line, "expected '=' in set statement"));
    }
    const std::string_view target = TrimUnicodeSpace(header.substr(0, eq));
    if (!IsIdentifier(target)) {
      return Fail(MakeSyntaxError(statement.line, common::Sprintf("invalid set target '%s'", target)));
    }
    ExprPtr value = TRY(ParseTemplateExpression(TrimUnicodeSpace(header.substr(eq + 1)), statement.line));
    return NodePtr(std::make_unique<SetNode>(std::string(target), std::move(value)));
  }

  std::vector<TemplateToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// The empty stop list means the block can end only with the tokens, so a leftover `else` or
// `endif` is an error instead of cutting the template short.
Result<NodeList> CompileTemplate(std::string_view script) {
  TemplateParser parser(TRY(ScanTemplate(script)));
  auto block = TRY(parser.ParseBlock({}));
  return std::move(block.nodes);
}

namespace {

// The `set` statements that write into the scope of `nodes` (those inside a `for`
// write into the loop's own scope).
std::size_t CountScopeSets(const NodeList& nodes) {
  // An upper bound: all branches of an `if` are added although at most one runs, and setting one
  // name twice counts twice.
  std::size_t n = 0;
  for (const auto& node : nodes) {
    if (node->kind == NodeKind::kSet) {
      ++n;
    } else if (node->kind == NodeKind::kIf) {
      const auto& i = static_cast<const IfNode&>(*node);
      for (const auto& branch : i.branches) n += CountScopeSets(branch.body);
      n += CountScopeSets(i.else_nodes);
    }
  }
  return n;
}

// 65536 bytes, so one huge output does not make every later render reserve as much.
constexpr std::size_t kMaxOutputHint = std::size_t{64} << 10;

}  // namespace

// The count reads the member `nodes_`, because the parameter has been moved from by then; `nodes_`
// must therefore be initialised first.
CompiledTemplate::CompiledTemplate(NodeList nodes) : nodes_(std::move(nodes)), context_sets_(CountScopeSets(nodes_)) {}

Result<std::shared_ptr<const CompiledTemplate>> CompiledTemplate::Compile(std::string_view script) {
  NodeList nodes = TRY(CompileTemplate(script));
  return std::shared_ptr<const CompiledTemplate>(new CompiledTemplate(std::move(nodes)));
}

namespace {
// Renders run on the reactor thread, nested ones (a template that renders another)
// inside the outermost: they share its budget. The budget lives per thread, so a render
// left waiting on one task never holds a pointer into another task's frame.
thread_local RenderBudget tls_budget;
}  // namespace

// Renders into a fresh string. `context` belongs to the caller and is written to: `set` statements
// outside loops store their values in it.
Result<std::string> CompiledTemplate::Render(Dict& context) const {
  RenderBudget& budget = tls_budget;
  // Only the outermost render clears the pass count: it finds depth 0 and leaves 1. A nested one
  // finds 1 or more and keeps adding to the same count.
  if (budget.depth++ == 0) budget.passes = 0;
  // Lowers the depth on failure as well; otherwise the next outermost render would look nested and
  // inherit the old pass count.
  struct Leave {
    RenderBudget& b;
    ~Leave() { --b.depth; }
  } leave{budget};
  TemplateScope scope{&context, nullptr, &budget};
  // Makes room for every name the `set` statements could add, ahead of the rendering.
  context.Reserve(context.size() + context_sets_);
  std::string out;
  out.reserve(output_hint_.load(std::memory_order_relaxed));
  RETURN_IF_ERROR(RenderNodesInto(out, nodes_, scope));
  // Reached only on success, so a failed render leaves the hint as it was. Relaxed order is enough
  // because the number is just a guess at the size: a stale value changes the reservation, not the
  // text.
  output_hint_.store(std::min(out.size(), kMaxOutputHint), std::memory_order_relaxed);
  return out;
}

}  // namespace zelto::gcode_macro
