// The expression reader: a lexer and a recursive-descent parser, one function per
// precedence level, loosest first.
#include <charconv>
#include <optional>

#include "common/format.h"
#include "motionhost/internal/extras/gcode_macro/expr.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "common/utf8.h"

namespace zelto::gcode_macro {

common::Error MakeSyntaxError(int line, std::string message) {
  const common::FmtArg args[] = {common::FmtArg(line), common::FmtArg(message)};
  std::string text = common::SprintfArgs("line %d: %s", args);
  return common::Error::Make(kTemplateSyntaxErrorKind, std::move(text), std::nullopt,
                             std::make_shared<TemplateSyntaxError>(line, std::move(message)), "line %d: %s", args);
}

namespace {

using common::Fail;
using common::Result;

// Takes unsigned char because plain char may be signed, and then a byte above 127 would compare as
// negative. Bytes from 128 up count as name characters, so a UTF-8 letter such as é (two bytes)
// stays inside one name without being decoded.
bool IsNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Cuts one expression into tokens, one per call to Next. It keeps only a view of the text, so that
// text must outlive the lexer, while the tokens own copies of their spelling. line_ starts at the
// caller's line and grows with each newline passed, also inside strings, so errors point into the
// whole template.
class ExprLexer {
 public:
  ExprLexer(std::string_view text, int line) : text_(text), line_(line) {}

  // Once the text is used up, each further call gives the end token again. An error leaves no
  // token, and LexExpression stops at the first one.
  Result<ExprToken> Next() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
      } else {
        break;
      }
    }
    if (pos_ >= text_.size()) return ExprToken{ExprTokenKind::kEOF, "", line_};
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (IsNameStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && (IsNameStart(static_cast<unsigned char>(text_[pos_])) ||
                                     IsDigit(static_cast<unsigned char>(text_[pos_])))) {
        ++pos_;
      }
      return ExprToken{ExprTokenKind::kIdent, std::string(text_.substr(start, pos_ - start)), line_};
    }
    // A point starts a number when a digit follows, whatever came before it. So ".5" is a number,
    // and "a.5" becomes the name a and the number .5, not a member access.
    if (IsDigit(c) || (c == '.' && pos_ + 1 < text_.size() && IsDigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      return LexNumber();
    }
    if (c == '\'' || c == '"') return LexString();
    // Pairs are tried before single characters; otherwise "**" would come out as two "*" and "<="
    // as "<" and "=".
    static constexpr std::string_view kTwo[] = {"**", "//", "==", "!=", "<=", ">="};
    for (std::string_view op : kTwo) {
      if (text_.substr(pos_, 2) == op) {
        pos_ += 2;
        return ExprToken{ExprTokenKind::kOperator, std::string(op), line_};
      }
    }
    // A lone "=" is needed for keyword arguments. A lone "!" also becomes a token, but no grammar
    // rule takes it, so the parser reports it as unexpected.
    if (std::string_view("+-*/%~|.,:()[]{}<>=!").find(static_cast<char>(c)) != std::string_view::npos) {
      ++pos_;
      return ExprToken{ExprTokenKind::kOperator, std::string(1, static_cast<char>(c)), line_};
    }
    return Fail(MakeSyntaxError(line_, common::Sprintf("unexpected '%c'", static_cast<char>(c))));
  }

 private:
  void Digits() {
    while (pos_ < text_.size() && IsDigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Finds where the number ends but does not judge it. "1e" is taken whole here and refused later
  // by ReadNumber, which lets the error quote the full spelling.
  Result<ExprToken> LexNumber() {
    const std::size_t start = pos_;
    const bool leading_point = text_[pos_] == '.';
    if (leading_point) ++pos_;
    Digits();
    // A number has at most one point: ".5.6" gives .5 and .6, and "1.2.3" gives 1.2 and .3. "1."
    // with nothing after the point is one token.
    if (!leading_point && pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      Digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      Digits();
    }
    return ExprToken{ExprTokenKind::kNumber, std::string(text_.substr(start, pos_ - start)), line_};
  }

  // Returns the content with quotes removed and escapes resolved. For a string that spans lines,
  // the token carries the line of the closing quote, because line_ has moved on by then.
  Result<ExprToken> LexString() {
    const char quote = text_[pos_++];
    std::string content;
    while (true) {
      if (pos_ >= text_.size()) return Fail(MakeSyntaxError(line_, "unterminated string"));
      const char c = text_[pos_++];
      if (c == quote) break;
      if (c == '\n') {
        ++line_;
        content += c;
      } else if (c == '\\') {
        // The text may end right after a backslash, so the escaped character needs its own bounds
        // check.
        if (pos_ >= text_.size()) return Fail(MakeSyntaxError(line_, "unterminated string"));
        const char e = text_[pos_++];
        switch (e) {
          case 'n': content += '\n'; break;
          case 'r': content += '\r'; break;
          case 't': content += '\t'; break;
          // A backslash before a newline joins the two lines: nothing is added to the content, but
          // the line still counts.
          case '\n': ++line_; break;
          default: content += e;
        }
      } else {
        content += c;
      }
    }
    return ExprToken{ExprTokenKind::kString, std::move(content), line_};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_;
};

struct BinarySpelling {
  std::string_view text;
  BinaryOp op;
};

// Builds the tree from a token list that must end in kEOF. The list is never changed after
// construction, so references from Peek stay valid across Advance, which ParsePrimary relies on.
// The caller has to check that the parse stopped at kEOF, since ParseConditional returns as soon
// as no rule continues.
class ExprParser {
 public:
  explicit ExprParser(std::vector<ExprToken> tokens) : tokens_(std::move(tokens)) {}

  // The entry for a full expression, used again for arguments, indexes, list items and bracketed
  // parts. The else part recurses, so a if b else c if d else e groups as a if b else (c if d else
  // e). The condition is read by ParseOr, so a conditional inside it needs parentheses.
  Result<ExprPtr> ParseConditional() {
    const Nesting nesting(*this);
    RETURN_IF_ERROR(Deeper());
    ExprPtr then = TRY(ParseOr());
    if (!AcceptIdent("if")) return then;
    ExprPtr cond = TRY(ParseOr());
    RETURN_IF_ERROR(ExpectIdent("else"));
    ExprPtr otherwise = TRY(ParseConditional());
    return ExprPtr(std::make_unique<ConditionalExpr>(std::move(cond), std::move(then), std::move(otherwise)));
  }

  const ExprToken& Peek() const { return PeekN(0); }

 private:
  // The depth of the tree being built: one per nested sub-expression, prefix operator
  // and operator of a chain (a + b + c is a tree of depth three). Restored when a level
  // is done.
  struct Nesting {
    explicit Nesting(ExprParser& p) : parser(p), saved(p.depth_) {}
    // Puts back the saved value instead of subtracting one, because a level may have called Deeper
    // many times. Being a destructor, it also runs on the early returns of TRY and
    // RETURN_IF_ERROR.
    ~Nesting() { parser.depth_ = saved; }
    ExprParser& parser;
    int saved;
  };
  // Bounds the recursion of this parser and of functions that walk the finished tree, such as
  // ExprReadsName. A depth of exactly kMaxNesting is accepted. Callers hold a Nesting first, or
  // the count would never come down again.
  common::Status Deeper() {
    if (++depth_ > kMaxNesting) return Fail(MakeSyntaxError(Peek().line, "expression nested too deeply"));
    return common::Ok();
  }

  // A position beyond the list yields a shared empty token instead of an out-of-range read, so
  // lookahead needs no length check at the call site.
  const ExprToken& PeekN(std::size_t n) const {
    static const ExprToken kPastEnd{};
    return pos_ + n < tokens_.size() ? tokens_[pos_ + n] : kPastEnd;
  }
  void Advance() { ++pos_; }
  // Compares the kind as well as the text, so the string '(' is never taken for a bracket. An
  // empty text accepts any token of the kind. The position moves only on a match.
  bool Accept(ExprTokenKind kind, std::string_view text) {
    const ExprToken& t = Peek();
    if (t.kind != kind || (!text.empty() && t.text != text)) return false;
    Advance();
    return true;
  }
  bool AcceptOp(std::string_view text) { return Accept(ExprTokenKind::kOperator, text); }
  bool AcceptIdent(std::string_view text) { return Accept(ExprTokenKind::kIdent, text); }
  bool IsOp(std::string_view text) const { return Peek().kind == ExprTokenKind::kOperator && Peek().text == text; }
  bool IsIdent(std::string_view text) const { return Peek().kind == ExprTokenKind::kIdent && Peek().text == text; }
  common::Error Expected(std::string_view text) const {
    return MakeSyntaxError(Peek().line, common::Sprintf("expected '%s'", text));
  }
  common::Status ExpectOp(std::string_view text) {
    if (AcceptOp(text)) return common::Ok();
    return Fail(Expected(text));
  }
  common::Status ExpectIdent(std::string_view text) {
    if (AcceptIdent(text)) return common::Ok();
    return Fail(Expected(text));
  }
  common::Error Unexpected() const {
    return MakeSyntaxError(Peek().line, common::Sprintf("unexpected '%s'", Peek().text));
  }

  static ExprPtr Binary(std::string_view text, BinaryOp op, ExprPtr l, ExprPtr r) {
    return std::make_unique<BinaryExpr>(std::string(text), op, std::move(l), std::move(r));
  }

  // One left-grouping level: operands from `next`, operators from `ops`.
  template <std::size_t N>
  Result<ExprPtr> LeftLevel(Result<ExprPtr> (ExprParser::*next)(), const BinarySpelling (&ops)[N], bool keyword) {
    // A single operand passing through adds nothing to the depth; only operators do. Without that,
    // the ladder of precedence levels would use up the limit on simple expressions.
    const Nesting nesting(*this);
    ExprPtr left = TRY((this->*next)());
    while (true) {
      const BinarySpelling* match = nullptr;
      for (const auto& op : ops) {
        // Word operators arrive as identifiers and the others as operator tokens, so the flag
        // picks which kind to compare.
        if (keyword ? IsIdent(op.text) : IsOp(op.text)) match = &op;
      }
      if (match == nullptr) return left;
      RETURN_IF_ERROR(Deeper());
      Advance();
      ExprPtr right = TRY((this->*next)());
      // The tree so far becomes the left child, which makes 1 - 2 - 3 come out as (1 - 2) - 3.
      left = Binary(match->text, match->op, std::move(left), std::move(right));
    }
  }

  Result<ExprPtr> ParseOr() {
    static constexpr BinarySpelling kOps[] = {{"or", BinaryOp::kOr}};
    return LeftLevel(&ExprParser::ParseAnd, kOps, true);
  }
  Result<ExprPtr> ParseAnd() {
    static constexpr BinarySpelling kOps[] = {{"and", BinaryOp::kAnd}};
    return LeftLevel(&ExprParser::ParseNot, kOps, true);
  }
  // Binds looser than comparisons, so not a == b means not (a == b). It recurses into itself to
  // allow not not a.
  Result<ExprPtr> ParseNot() {
    if (!IsIdent("not")) return ParseComparison();
    const Nesting nesting(*this);
    RETURN_IF_ERROR(Deeper());
    Advance();
    ExprPtr operand = TRY(ParseNot());
    return ExprPtr(std::make_unique<UnaryExpr>("not", UnaryOp::kNot, std::move(operand)));
  }

  // Comparisons are not chained as in Python: 1 < 2 < 3 is read as (1 < 2) < 3, which then
  // compares a bool with a number. Membership and "is" tests share this level and group the same
  // way.
  Result<ExprPtr> ParseComparison() {
    static constexpr BinarySpelling kOps[] = {{"<", BinaryOp::kLt},  {">", BinaryOp::kGt},  {"==", BinaryOp::kEq},
                                              {"!=", BinaryOp::kNe}, {"<=", BinaryOp::kLe}, {">=", BinaryOp::kGe}};
    const Nesting nesting(*this);
    ExprPtr left = TRY(ParseConcat());
    while (true) {
      const BinarySpelling* match = nullptr;
      for (const auto& op : kOps) {
        if (IsOp(op.text)) match = &op;
      }
      if (match != nullptr || IsIdent("in") || IsIdent("not") || IsIdent("is")) RETURN_IF_ERROR(Deeper());
      if (match != nullptr) {
        Advance();
        left = Binary(match->text, match->op, std::move(left), TRY(ParseConcat()));
      } else if (IsIdent("in")) {
        Advance();
        left = Binary("in", BinaryOp::kIn, std::move(left), TRY(ParseConcat()));
      } else if (IsIdent("not") && PeekN(1).kind == ExprTokenKind::kIdent && PeekN(1).text == "in") {
        Advance();
        Advance();
        left = Binary("not in", BinaryOp::kNotIn, std::move(left), TRY(ParseConcat()));
      } else if (IsIdent("is")) {
        Advance();
        // "not" is taken before the test name, so x is not none becomes the test none with negate
        // set. The name none is still an ordinary identifier at this point.
        const bool negate = AcceptIdent("not");
        if (Peek().kind != ExprTokenKind::kIdent) return Fail(MakeSyntaxError(Peek().line, "expected test name"));
        std::string name = Peek().text;
        Advance();
        ExprList args;
        if (AcceptOp("(")) {
          // Keyword arguments of a test are checked for syntax and then discarded, so they never
          // reach the tree.
          KwargList dropped;
          RETURN_IF_ERROR(ParseCallArguments(args, dropped));
        }
        left = std::make_unique<TestExpr>(std::move(left), std::move(name), negate, std::move(args));
      } else {
        return left;
      }
    }
  }

  // Looser than + and -, so 'a' ~ 1 + 2 joins 'a' with 3.
  Result<ExprPtr> ParseConcat() {
    static constexpr BinarySpelling kOps[] = {{"~", BinaryOp::kConcat}};
    return LeftLevel(&ExprParser::ParseAdditive, kOps, false);
  }
  Result<ExprPtr> ParseAdditive() {
    static constexpr BinarySpelling kOps[] = {{"+", BinaryOp::kAdd}, {"-", BinaryOp::kSub}};
    return LeftLevel(&ExprParser::ParseMultiplicative, kOps, false);
  }
  Result<ExprPtr> ParseMultiplicative() {
    static constexpr BinarySpelling kOps[] = {
        {"*", BinaryOp::kMul}, {"/", BinaryOp::kDiv}, {"//", BinaryOp::kFloorDiv}, {"%", BinaryOp::kMod}};
    return LeftLevel(&ExprParser::ParseUnary, kOps, false);
  }

  // A sign binds looser than ** but tighter than * and /: -2 ** 2 is -(2 ** 2), while -7 // 2
  // divides -7.
  Result<ExprPtr> ParseUnary() {
    if (IsOp("+") || IsOp("-")) {
      const Nesting nesting(*this);
      RETURN_IF_ERROR(Deeper());
      // The sign must be read before Advance, which moves Peek on to the operand.
      const bool minus = Peek().text == "-";
      Advance();
      ExprPtr operand = TRY(ParseUnary());
      return ExprPtr(std::make_unique<UnaryExpr>(minus ? "-" : "+", minus ? UnaryOp::kMinus : UnaryOp::kPlus,
                                                 std::move(operand)));
    }
    return ParsePower();
  }

  Result<ExprPtr> ParsePower() {
    const Nesting nesting(*this);
    ExprPtr base = TRY(ParsePostfix());
    if (!IsOp("**")) return base;
    RETURN_IF_ERROR(Deeper());
    Advance();
    // Reading the exponent through ParseUnary allows 2 ** -1 and makes powers group to the right:
    // 2 ** 3 ** 2 is 2 ** 9.
    ExprPtr exponent = TRY(ParseUnary());
    return Binary("**", BinaryOp::kPow, std::move(base), std::move(exponent));
  }

  // Members, indexes, calls and filters apply from left to right, each wrapping the tree so far.
  // Filters belong here too, so they bind tighter than any arithmetic: a + b|round rounds only b,
  // and -x|abs negates the filtered value.
  Result<ExprPtr> ParsePostfix() {
    const Nesting nesting(*this);
    ExprPtr e = TRY(ParsePrimary());
    while (true) {
      if (IsOp(".") || IsOp("[") || IsOp("(") || IsOp("|")) RETURN_IF_ERROR(Deeper());
      if (AcceptOp(".")) {
        if (Peek().kind != ExprTokenKind::kIdent) return Fail(MakeSyntaxError(Peek().line, "expected attribute name"));
        std::string name = Peek().text;
        Advance();
        e = std::make_unique<AttrExpr>(std::move(e), std::move(name));
      } else if (AcceptOp("[")) {
        // The index is one full expression. There is no slice form: in a[1:2] the ":" gives
        // "expected ']'".
        ExprPtr index = TRY(ParseConditional());
        RETURN_IF_ERROR(ExpectOp("]"));
        e = std::make_unique<IndexExpr>(std::move(e), std::move(index));
      } else if (AcceptOp("(")) {
        ExprList args;
        KwargList kwargs;
        RETURN_IF_ERROR(ParseCallArguments(args, kwargs));
        e = std::make_unique<CallExpr>(std::move(e), std::move(args), std::move(kwargs));
      } else if (AcceptOp("|")) {
        if (Peek().kind != ExprTokenKind::kIdent) return Fail(MakeSyntaxError(Peek().line, "expected filter name"));
        std::string name = Peek().text;
        Advance();
        ExprList args;
        KwargList kwargs;
        // Parentheses are optional after a filter, so x|round and x|round() give the same node.
        if (AcceptOp("(")) RETURN_IF_ERROR(ParseCallArguments(args, kwargs));
        e = std::make_unique<FilterExpr>(std::move(e), std::move(name), std::move(args), std::move(kwargs));
      } else {
        return e;
      }
    }
  }

  // A repeated name replaces the value but keeps its first place: f(a=1, b=2, a=3) gives a=3, b=2.
  static void SetKeyword(KwargList& kwargs, std::string name, ExprPtr value) {
    for (auto& [k, v] : kwargs) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    kwargs.emplace_back(std::move(name), std::move(value));
  }

  // After the "(".
  common::Status ParseCallArguments(ExprList& args, KwargList& kwargs) {
    // Positional and keyword arguments go to separate lists, so their order relative to each other
    // is lost and a positional one may follow a keyword.
    if (AcceptOp(")")) return common::Ok();
    while (true) {
      // A name followed by "=" starts a keyword argument. In f(a == 1) the lexer has already made
      // "==" one token, so that stays a positional expression.
      if (Peek().kind == ExprTokenKind::kIdent && PeekN(1).kind == ExprTokenKind::kOperator && PeekN(1).text == "=") {
        std::string name = Peek().text;
        Advance();
        Advance();
        SetKeyword(kwargs, std::move(name), TRY(ParseConditional()));
      } else if (AcceptOp("**")) {
        // A mapping to spread is kept under the key "**", which cannot clash with a real argument
        // because no identifier contains "*".
        SetKeyword(kwargs, "**", TRY(ParseConditional()));
      } else {
        args.push_back(TRY(ParseConditional()));
      }
      if (AcceptOp(")")) return common::Ok();
      RETURN_IF_ERROR(ExpectOp(","));
      // Allows one trailing comma. A comma right after the "(" is still an error, since an
      // argument must come first.
      if (AcceptOp(")")) return common::Ok();
    }
  }

  // The lexer never puts a sign in a number, so the text here is unsigned. Nullopt means that the
  // spelling is incomplete, as in 1e, or that the value does not fit a double, as in 1e999.
  static std::optional<Value> ReadNumber(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.find_first_of(".eE") == std::string::npos) {
      std::int64_t i = 0;
      const auto res = std::from_chars(first, last, i, 10);
      if (res.ec == std::errc() && res.ptr == last) {
        // Keeps the low 32 bits, so 3000000000 wraps to 3000000000 - 4294967296 = -1294967296. An
        // integer too large even for 64 bits falls through and is read as a float.
        return Value::Int(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
      }
    }
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return Value::Float(d);
  }

  // Reads one operand. Constants are settled here, in both spellings where given, so a variable
  // named none or true cannot be read by that name.
  Result<ExprPtr> ParsePrimary() {
    const ExprToken& t = Peek();
    switch (t.kind) {
      case ExprTokenKind::kIdent: {
        Advance();
        if (t.text == "none" || t.text == "null" || t.text == "None") return Literal(Value::None());
        if (t.text == "true" || t.text == "True") return Literal(Value::Bool(true));
        if (t.text == "false" || t.text == "False") return Literal(Value::Bool(false));
        return ExprPtr(std::make_unique<NameExpr>(t.text));
      }
      case ExprTokenKind::kNumber: {
        auto v = ReadNumber(t.text);
        if (!v) return Fail(MakeSyntaxError(t.line, common::Sprintf("invalid number '%s'", t.text)));
        Advance();
        return Literal(std::move(*v));
      }
      case ExprTokenKind::kString:
        Advance();
        return Literal(Value::String(t.text));
      case ExprTokenKind::kOperator:
        if (AcceptOp("(")) return ParseParenthesised();
        if (AcceptOp("[")) return ParseList();
        if (AcceptOp("{")) return ParseDict();
        break;
      case ExprTokenKind::kEOF: break;
    }
    return Fail(Unexpected());
  }

  static Result<ExprPtr> Literal(Value v) { return ExprPtr(std::make_unique<LiteralExpr>(std::move(v))); }

  // Starts after the "(". The comma makes the tuple: (a) is just a, (a,) is a tuple of one, and ()
  // is the empty tuple.
  Result<ExprPtr> ParseParenthesised() {
    if (AcceptOp(")")) return ExprPtr(std::make_unique<TupleExpr>(ExprKind::kTuple, ExprList{}));
    ExprPtr first = TRY(ParseConditional());
    if (AcceptOp(")")) return first;
    ExprList items;
    items.push_back(std::move(first));
    while (AcceptOp(",")) {
      if (AcceptOp(")")) return ExprPtr(std::make_unique<TupleExpr>(ExprKind::kTuple, std::move(items)));
      items.push_back(TRY(ParseConditional()));
    }
    RETURN_IF_ERROR(ExpectOp(")"));
    return ExprPtr(std::make_unique<TupleExpr>(ExprKind::kTuple, std::move(items)));
  }

  Result<ExprPtr> ParseList() {
    ExprList items;
    if (!AcceptOp("]")) {
      while (true) {
        items.push_back(TRY(ParseConditional()));
        if (AcceptOp("]")) break;
        RETURN_IF_ERROR(ExpectOp(","));
        if (AcceptOp("]")) break;
      }
    }
    return ExprPtr(std::make_unique<ListExpr>(ExprKind::kList, std::move(items)));
  }

  // Keys are full expressions, so {a: 1} reads the variable a; a fixed key needs quotes. Entries
  // are kept as written, duplicates included.
  Result<ExprPtr> ParseDict() {
    std::vector<DictEntry> items;
    if (!AcceptOp("}")) {
      while (true) {
        ExprPtr key = TRY(ParseConditional());
        RETURN_IF_ERROR(ExpectOp(":"));
        ExprPtr value = TRY(ParseConditional());
        items.push_back(DictEntry{std::move(key), std::move(value)});
        if (AcceptOp("}")) break;
        RETURN_IF_ERROR(ExpectOp(","));
        if (AcceptOp("}")) break;
      }
    }
    return ExprPtr(std::make_unique<DictExpr>(std::move(items)));
  }

  std::vector<ExprToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

bool AllUnicodeSpace(std::string_view text) { return TrimUnicodeSpace(text).empty(); }

}  // namespace

// When all keys and values are literals, the dict is built once here. At the first entry that is
// not, both constant members keep their defaults. A value such as -1 or [1] does not count, being
// a unary or list node. The empty dict counts as constant.
DictExpr::DictExpr(std::vector<DictEntry> i) : TemplateExpr(ExprKind::kDict), items(std::move(i)) {
  Dict dict;
  for (const DictEntry& entry : items) {
    if (entry.key->kind != ExprKind::kLiteral || entry.value->kind != ExprKind::kLiteral) return;
    // The key as evaluation makes it: the output text of the literal.
    dict.Set(RenderValue(static_cast<const LiteralExpr&>(*entry.key).value),
             static_cast<const LiteralExpr&>(*entry.value).value);
  }
  // The keys must be copied out before the dict is moved away on the next line.
  for (const auto& [key, v] : dict) constant_keys.push_back(Value::String(key));
  constant = Value::MakeDict(std::move(dict));
}

// On success the list ends with the kEOF token that the parser stops on. Lexing finishes before
// parsing starts, so a bad character late in the text is reported ahead of an earlier grammar
// error.
common::Result<std::vector<ExprToken>> LexExpression(std::string_view text, int line) {
  ExprLexer lexer(text, line);
  std::vector<ExprToken> tokens;
  while (true) {
    ExprToken t = TRY(lexer.Next());
    const bool end = t.kind == ExprTokenKind::kEOF;
    tokens.push_back(std::move(t));
    if (end) return tokens;
  }
}

common::Result<ExprPtr> ParseTemplateExpression(std::string_view text, int line) {
  // Without this check a blank expression would run into the end token and give the less helpful
  // "unexpected ''".
  if (AllUnicodeSpace(text)) return Fail(MakeSyntaxError(line, "missing expression"));
  ExprParser parser(TRY(LexExpression(text, line)));
  ExprPtr e = TRY(parser.ParseConditional());
  // The parser stops where no rule continues, so leftovers are caught here: "a b" parses a and
  // then reports 'b'.
  if (parser.Peek().kind != ExprTokenKind::kEOF) {
    return Fail(MakeSyntaxError(parser.Peek().line, common::Sprintf("unexpected '%s'", parser.Peek().text)));
  }
  return e;
}

namespace {

bool AnyReads(const ExprList& list, std::string_view name) {
  for (const auto& e : list) {
    if (ExprReadsName(*e, name)) return true;
  }
  return false;
}

bool AnyReads(const KwargList& list, std::string_view name) {
  for (const auto& [k, e] : list) {
    if (ExprReadsName(*e, name)) return true;
  }
  return false;
}

}  // namespace

// Tells whether the name occurs as a variable anywhere in the tree, also in branches that may
// never run. Strings, member names, keyword names and the names of filters and tests do not count:
// a.loop reads a, not loop.
bool ExprReadsName(const TemplateExpr& e, std::string_view name) {
  switch (e.kind) {
    case ExprKind::kLiteral: return false;
    case ExprKind::kName: return static_cast<const NameExpr&>(e).name == name;
    case ExprKind::kList:
    case ExprKind::kTuple: return AnyReads(static_cast<const ListExpr&>(e).items, name);
    case ExprKind::kDict:
      for (const auto& entry : static_cast<const DictExpr&>(e).items) {
        if (ExprReadsName(*entry.key, name) || ExprReadsName(*entry.value, name)) return true;
      }
      return false;
    case ExprKind::kConditional: {
      const auto& c = static_cast<const ConditionalExpr&>(e);
      return ExprReadsName(*c.cond, name) || ExprReadsName(*c.then, name) || ExprReadsName(*c.otherwise, name);
    }
    case ExprKind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      return ExprReadsName(*b.left, name) || ExprReadsName(*b.right, name);
    }
    case ExprKind::kUnary: return ExprReadsName(*static_cast<const UnaryExpr&>(e).value, name);
    case ExprKind::kTest: {
      const auto& t = static_cast<const TestExpr&>(e);
      return ExprReadsName(*t.value, name) || AnyReads(t.args, name);
    }
    case ExprKind::kAttr: return ExprReadsName(*static_cast<const AttrExpr&>(e).obj, name);
    case ExprKind::kIndex: {
      const auto& i = static_cast<const IndexExpr&>(e);
      return ExprReadsName(*i.obj, name) || ExprReadsName(*i.index, name);
    }
    case ExprKind::kCall: {
      const auto& c = static_cast<const CallExpr&>(e);
      return ExprReadsName(*c.callee, name) || AnyReads(c.args, name) || AnyReads(c.kwargs, name);
    }
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      return ExprReadsName(*f.value, name) || AnyReads(f.args, name) || AnyReads(f.kwargs, name);
    }
  }
  // Reached only for a kind outside the cases above. True is the cautious answer, as it claims no
  // absence that was not checked.
  return true;
}

}  // namespace zelto::gcode_macro
