// Evaluation of template expressions over a chain of scopes, and rendering of the node
// tree into output text.
#pragma once

#include <cstdint>

#include <span>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/expr.h"
#include "motionhost/internal/extras/gcode_macro/template.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

// One scope of a render: its variables and the enclosing scope. The root scope's
// variables are the render context itself.
// Loop passes of one render, nested loops and the renders it starts included: each
// loop alone is bounded by its list (kMaxRangeItems and the like), but loops inside
// loops multiply, and the host answers nothing while a render runs.
inline constexpr std::uint64_t kMaxLoopPasses = 1000000;

// The loop passes a render has used, shared by the renders it starts.
struct RenderBudget {
  int depth = 0;
  std::uint64_t passes = 0;
};

struct TemplateScope {
  Dict* vars;
  const TemplateScope* parent;
  RenderBudget* budget = nullptr;
};

common::Result<Value> EvalTemplateExpr(const TemplateExpr& e, const TemplateScope& scope);
common::Status EvalCallArguments(const ExprList& args, const KwargList& kwargs, const TemplateScope& scope,
                                 ValueList& positional, Dict& keywords);
common::Result<Value> EvalArithmetic(const BinaryExpr& e, const Value& left, const Value& right);
// The same, by operator text ("+", "//", ...), for callers outside the evaluator.
common::Result<Value> EvalArithmetic(std::string_view op, const Value& left, const Value& right);

common::Result<std::string> RenderTemplateNodes(const NodeList& nodes, const TemplateScope& scope);
common::Status RenderNodesInto(std::string& out, const NodeList& nodes, const TemplateScope& scope);

}  // namespace zelto::gcode_macro
