// Template text and statements: the scanner that cuts a template into text, expression
// and statement tokens, the parser that builds the node tree with if, for and set, and
// CompiledTemplate, the compiled form that callers keep and render repeatedly.
//
// Tags: {# comment #}, {% statement %}, {{ expression }} and {expression}; a "-" right
// after the opener or right before the closer trims the white space outside the tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/expr.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

enum class TemplateTokenKind : std::uint8_t { kText = 0, kExpression = 1, kStatement = 2 };

struct TemplateToken {
  TemplateTokenKind kind;
  std::string text;
  int line;
};

enum class NodeKind : std::uint8_t { kText, kExpression, kIf, kFor, kSet };

struct TemplateNode {
  explicit TemplateNode(NodeKind k) : kind(k) {}
  virtual ~TemplateNode() = default;
  const NodeKind kind;
};
using NodePtr = std::unique_ptr<const TemplateNode>;
using NodeList = std::vector<NodePtr>;

struct TextNode final : TemplateNode {
  explicit TextNode(std::string t) : TemplateNode(NodeKind::kText), text(std::move(t)) {}
  std::string text;
};

struct ExpressionNode final : TemplateNode {
  explicit ExpressionNode(ExprPtr e)
      : TemplateNode(NodeKind::kExpression), expr(std::move(e)), number(MakeNumberProgram(*expr, true)),
        plain_read(IsPlainPath(*expr)) {}
  ExprPtr expr;
  NumberProgramPtr number;  // when the tag is a number computation
  bool plain_read;          // when the tag is a name or a plain path (IsPlainPath)
};

struct IfBranch {
  ExprPtr cond;
  NodeList body;
};

struct IfNode final : TemplateNode {
  IfNode() : TemplateNode(NodeKind::kIf) {}
  std::vector<IfBranch> branches;
  NodeList else_nodes;
};

struct ForNode final : TemplateNode {
  ForNode() : TemplateNode(NodeKind::kFor) {}
  std::vector<std::string> targets;
  ExprPtr iter;
  NodeList body;
  NodeList else_nodes;
  // Whether the body reads `loop`; when it does not, the loop dict is not built.
  bool body_reads_loop = true;
};

struct SetNode final : TemplateNode {
  SetNode(std::string t, ExprPtr v) : TemplateNode(NodeKind::kSet), target(std::move(t)), value(std::move(v)) {}
  std::string target;
  ExprPtr value;
};

// The compile steps; every failure is a template syntax error (kTemplateSyntaxErrorKind).
common::Result<std::vector<TemplateToken>> ScanTemplate(std::string_view script);
common::Result<std::size_t> FindSingleBraceClose(std::string_view script, std::size_t start, int line);
common::Result<std::size_t> FindTemplateClose(std::string_view script, std::size_t start, std::string_view delimiter,
                                              bool comment, int line);
// The position of " in " at the top level of a for header, or -1.
int FindForIn(std::string_view header);
common::Result<std::vector<std::string>> ParseForTargets(std::string_view text, int line);
bool IsIdentifier(std::string_view text);
common::Result<NodeList> CompileTemplate(std::string_view script);

// A compiled template: built once, never changed, rendered any number of times from
// any number of callers (one render at a time per context).
class CompiledTemplate {
 public:
  static common::Result<std::shared_ptr<const CompiledTemplate>> Compile(std::string_view script);

  // Renders with `context` as the variables of the top-level scope; a top-level `set`
  // writes into it. On failure the partial output is dropped and the error returned
  // (kind kTemplateError).
  common::Result<std::string> Render(Dict& context) const;

  const NodeList& nodes() const { return nodes_; }

 private:
  explicit CompiledTemplate(NodeList nodes);
  NodeList nodes_;
  // How many `set` statements may write new names into the context, reserved up front.
  std::size_t context_sets_ = 0;
  // The size of the last output (at most 64 KiB), reserved for the next render so that
  // the output grows without reallocating; shared by concurrent renders, only a hint.
  mutable std::atomic<std::size_t> output_hint_{0};
};

}  // namespace zelto::gcode_macro
