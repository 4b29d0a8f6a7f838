#include "motionhost/internal/configfile/wrapper.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::configfile {

std::vector<std::string> SectionWords(std::string_view name) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) { return std::isspace(static_cast<unsigned char>(name[at])) != 0; };
  while (i < name.size()) {
    while (i < name.size() && blank(i)) ++i;
    const std::size_t start = i;
    while (i < name.size() && !blank(i)) ++i;
    if (i > start) words.emplace_back(name.substr(start, i - start));
  }
  return words;
}

std::string SectionLastWord(std::string_view name) {
  std::vector<std::string> words = SectionWords(name);
  return words.empty() ? std::string(name) : std::move(words.back());
}

Option Default(value::Value v) {
  return [v = std::move(v)](OptionRecord& r) {
    r.has_default = true;
    r.default_value = v;
  };
}
Option Min(value::Value v) { return [v](OptionRecord& r) { r.has_min = true; r.min_value = v; }; }
Option Max(value::Value v) { return [v](OptionRecord& r) { r.has_max = true; r.max_value = v; }; }
Option Above(value::Value v) { return [v](OptionRecord& r) { r.has_above = true; r.above_value = v; }; }
Option Below(value::Value v) { return [v](OptionRecord& r) { r.has_below = true; r.below_value = v; }; }
Option NoteValid(bool note) { return [note](OptionRecord& r) { r.note_valid = note; }; }
Option Sep(std::string sep) { return [sep = std::move(sep)](OptionRecord& r) { r.sep = sep; }; }
Option Seps(std::vector<std::string> seps) {
  return [seps = std::move(seps)](OptionRecord& r) {
    r.has_seps = true;
    r.seps = seps;
  };
}
Option Count(int n) { return [n](OptionRecord& r) { r.has_count = true; r.count = n; }; }
Option Parser(ValueParser parser) { return [parser = std::move(parser)](OptionRecord& r) { r.parser = parser; }; }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Trims and applies the underscore rule: each "_" between two decimal digits.
std::optional<std::string> Prepare(std::string_view text, bool allow_underscores) {
  std::string_view t = TrimSpace(text);
  if (!allow_underscores || t.find('_') == std::string_view::npos) return std::string(t);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (i == 0 || i + 1 >= t.size() || !IsDigit(t[i - 1]) || !IsDigit(t[i + 1])) return std::nullopt;
      continue;
    }
    out += t[i];
  }
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whole-text syntax check of a decimal or hexadecimal float.
bool ValidFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) return true;
  if (EqualsFold(body, "nan")) return i == 0;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::size_t j = 2;
    std::size_t digits = 0;
    while (j < body.size() && IsHex(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.') {
      ++j;
      while (j < body.size() && IsHex(body[j])) ++j, ++digits;
    }
    if (digits == 0 || j >= body.size() || (body[j] != 'p' && body[j] != 'P')) return false;
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && IsDigit(body[j])) ++j, ++exp_digits;
    return exp_digits > 0 && j == body.size();
  }
  std::size_t j = 0;
  std::size_t digits = 0;
  while (j < body.size() && IsDigit(body[j])) ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && IsDigit(body[j])) ++j, ++digits;
  }
  if (digits == 0) return false;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && IsDigit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return j == body.size();
}

// The float syntax, inf, infinity and nan included, so that the getters can tell a
// number that is not finite from text that is no number.
std::optional<double> ParseAnyFloatText(std::string_view text, bool allow_underscores) {
  auto s = Prepare(text, allow_underscores);
  if (!s || !ValidFloatSyntax(*s)) return std::nullopt;
  double v = std::strtod(s->c_str(), nullptr);
  if (std::isinf(v)) {
    std::string_view body = *s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (!EqualsFold(body, "inf") && !EqualsFold(body, "infinity")) return std::nullopt;  // out of range
  }
  return v;
}

std::optional<double> NumberOf(const value::Value& v, bool text_too) {
  if (v.IsNumber()) return v.AsNumber();
  if (text_too && v.IsText()) return ParseAnyFloatText(v.AsText(), false);
  return std::nullopt;
}

double BoundOf(const value::Value& v) { return v.IsNumber() ? v.AsNumber() : 0.0; }

std::int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Default-value rules of the getters.
value::Value DefaultText(const value::Value& d) {
  if (d.IsText()) return d;
  if (d.IsNull()) return std::string();
  return ValueString(d);
}

int DefaultInt(const value::Value& d) {
  if (d.IsInt()) return static_cast<int>(d.AsInt());
  if (d.IsDouble()) return static_cast<int>(Truncate(d.AsDouble()));
  if (d.IsText()) {
    if (auto i = ParseIntText(d.AsText())) return *i;
    if (auto f = ParseFloatText(d.AsText(), false)) return static_cast<int>(Truncate(*f));
    return 0;
  }
  return 0;
}

double DefaultFloat(const value::Value& d) {
  if (d.IsNumber()) return d.AsNumber();
  if (d.IsText()) return ParseFloatText(d.AsText()).value_or(0.0);
  return 0.0;
}

bool DefaultBool(const value::Value& d) {
  if (d.IsBool()) return d.AsBool();
  if (d.IsText()) {
    if (auto b = ParseBooleanText(d.AsText())) return *b;
    return !d.AsText().empty();
  }
  if (d.IsNumber()) return d.AsNumber() != 0;
  return false;
}

std::vector<std::string> SplitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  return out;
}

// Items of a flat list, trimmed, empty ones kept; an empty text has none.
std::vector<std::string> FlatItems(std::string_view text, std::string_view sep) {
  if (TrimSpace(text).empty()) return {};
  auto items = SplitOn(text, sep);
  for (auto& i : items) i = std::string(TrimSpace(i));
  return items;
}

// Whether a read value is or holds a double that is not finite (a custom parser's too).
bool HoldsNonFinite(const value::Value& v) {
  if (v.IsDouble()) return !std::isfinite(v.AsDouble());
  if (!v.IsList()) return false;
  for (const value::Value& item : v.AsList()) {
    if (HoldsNonFinite(item)) return true;
  }
  return false;
}

}  // namespace

std::optional<int> ParseIntText(std::string_view text) {
  auto s = Prepare(text, true);
  if (!s || s->empty()) return std::nullopt;
  std::size_t i = 0;
  if ((*s)[0] == '+' || (*s)[0] == '-') i = 1;
  if (i >= s->size()) return std::nullopt;
  for (std::size_t j = i; j < s->size(); ++j) {
    if (!IsDigit((*s)[j])) return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(s->c_str(), nullptr, 10);
  if (errno == ERANGE || v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<double> ParseFloatText(std::string_view text, bool allow_underscores) {
  const auto v = ParseAnyFloatText(text, allow_underscores);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<bool> ParseBooleanText(std::string_view text) {
  std::string l = Lower(text);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  return std::nullopt;
}

ConfigWrapper::ConfigWrapper(Printer* printer, std::shared_ptr<FileConfig> fileconfig,
                             std::shared_ptr<AccessTracking> tracking, std::string section)
    : printer_(printer),
      fileconfig_(std::move(fileconfig)),
      tracking_(tracking ? std::move(tracking) : std::make_shared<AccessTracking>()),
      section_(std::move(section)) {}

common::Result<value::Value> ConfigWrapper::Read(std::string_view option, const std::vector<Option>& opts,
                                                 Kind kind, const ChoiceMap* choices) const {
  OptionRecord rec;
  for (const auto& o : opts) o(rec);
  AccessKey key{Lower(section_), Lower(option)};
  auto unable = [&] {
    return errors::NewConfigError("Unable to parse option '%s' in section '%s'", std::string(option), section_);
  };

  if (!fileconfig_->HasOption(section_, option)) {
    if (!rec.has_default) {
      return common::Fail(
          errors::NewConfigError("Option '%s' in section '%s' must be specified", std::string(option), section_));
    }
    const value::Value& d = rec.default_value;
    if (rec.note_valid && !d.IsNull()) (*tracking_)[key] = d;
    switch (kind) {
      case Kind::kText:
      case Kind::kChoice: return DefaultText(d);
      case Kind::kInt: return value::Value(DefaultInt(d));
      case Kind::kFloat: return value::Value(DefaultFloat(d));
      case Kind::kBool: return value::Value(DefaultBool(d));
      case Kind::kList: {
        value::List out;
        if (d.IsList()) {
          for (const auto& item : d.AsList()) out.push_back(DefaultText(item));
        } else if (!d.IsNull()) {
          out.push_back(DefaultText(d));
        }
        return value::Value(std::move(out));
      }
      case Kind::kIntList: {
        value::List out;
        if (d.IsList()) {
          for (const auto& item : d.AsList()) out.emplace_back(DefaultInt(item));
        } else if (d.IsText()) {
          if (auto i = ParseIntText(d.AsText())) out.emplace_back(*i);
        } else if (d.IsNumber()) {
          out.emplace_back(DefaultInt(d));
        }
        return value::Value(std::move(out));
      }
      case Kind::kFloatList: {
        value::List out;
        if (d.IsList()) {
          for (const auto& item : d.AsList()) out.emplace_back(DefaultFloat(item));
        } else if (d.IsText()) {
          if (auto f = ParseFloatText(d.AsText())) out.emplace_back(*f);
        } else if (d.IsNumber()) {
          out.emplace_back(d.AsNumber());
        }
        return value::Value(std::move(out));
      }
      case Kind::kLists: return d;
    }
    return d;
  }

  std::string text = TRY(fileconfig_->Get(section_, option));
  std::string flat_sep = (rec.has_seps && !rec.seps.empty()) ? rec.seps.front() : rec.sep;
  auto count_check = [&](std::size_t n) -> common::Status {
    if (rec.has_count && n != static_cast<std::size_t>(rec.count)) {
      return common::Fail(errors::NewConfigError("Option '%s' in section '%s' must have %d elements",
                                                 std::string(option), section_, rec.count));
    }
    return common::Ok();
  };

  value::Value parsed;
  switch (kind) {
    case Kind::kText:
    case Kind::kChoice: parsed = text; break;
    case Kind::kInt: {
      auto i = ParseIntText(text);
      if (!i) return common::Fail(unable());
      parsed = *i;
      break;
    }
    case Kind::kFloat: {
      auto f = ParseAnyFloatText(text, true);
      if (!f) return common::Fail(unable());
      parsed = *f;
      break;
    }
    case Kind::kBool: {
      auto b = ParseBooleanText(text);
      if (!b) return common::Fail(unable());
      parsed = *b;
      break;
    }
    case Kind::kList:
    case Kind::kIntList:
    case Kind::kFloatList: {
      value::List out;
      for (const auto& item : FlatItems(text, flat_sep)) {
        if (kind == Kind::kList) {
          out.emplace_back(item);
        } else if (kind == Kind::kIntList) {
          auto i = ParseIntText(item);
          if (!i) return common::Fail(unable());
          out.emplace_back(*i);
        } else {
          auto f = ParseAnyFloatText(item, true);
          if (!f) return common::Fail(unable());
          out.emplace_back(*f);
        }
      }
      RETURN_IF_ERROR(count_check(out.size()));
      parsed = std::move(out);
      break;
    }
    case Kind::kLists: {
      std::vector<std::string> seps = rec.has_seps ? rec.seps : std::vector<std::string>{rec.sep};
      if (seps.empty()) {
        return common::Fail(
            errors::NewConfigError("Option '%s' in section '%s' has no separator", std::string(option), section_));
      }
      std::function<common::Result<value::Value>(std::string_view, std::size_t)> level =
          [&](std::string_view t, std::size_t k) -> common::Result<value::Value> {
        value::List out;
        if (k > 0) {
          for (const auto& piece : SplitOn(t, seps[k])) {
            std::string_view p = TrimSpace(piece);
            if (p.empty()) continue;
            out.push_back(TRY(level(p, k - 1)));
          }
          return value::Value(std::move(out));
        }
        for (const auto& item : FlatItems(t, seps[0])) {
          if (rec.parser) {
            auto v = rec.parser(item);
            if (!v) {
              if (v.error().Is(errors::kConfigError)) return common::Fail(v.error());
              return common::Fail(unable());
            }
            out.push_back(std::move(*v));
          } else {
            out.emplace_back(item);
          }
        }
        RETURN_IF_ERROR(count_check(out.size()));
        return value::Value(std::move(out));
      };
      parsed = TRY(level(text, seps.size() - 1));
      break;
    }
  }

  // Not finite is refused like a value out of range, which the bounds cannot tell (NaN
  // fails no comparison, and most options have no bounds). It is refused before it is
  // recorded: the recorded values are the settings the status reports.
  const auto not_finite = [&] {
    return common::Fail(
        errors::NewConfigError("Option '%s' in section '%s' must be a finite number", std::string(option), section_));
  };
  if (HoldsNonFinite(parsed)) return not_finite();
  if (rec.note_valid) (*tracking_)[key] = parsed;

  if (auto num = NumberOf(parsed, true)) {
    double v = *num;
    auto fail = [&](const char* format, const value::Value& bound) {
      return common::Fail(errors::NewConfigError(format, std::string(option), section_, ValueString(bound)));
    };
    // A text read with bounds is held to them as a number, and so must be a finite one.
    if (!std::isfinite(v) && (rec.has_min || rec.has_max || rec.has_above || rec.has_below)) return not_finite();
    if (rec.has_min && v < BoundOf(rec.min_value)) {
      return fail("Option '%s' in section '%s' must have minimum of %s", rec.min_value);
    }
    if (rec.has_max && v > BoundOf(rec.max_value)) {
      return fail("Option '%s' in section '%s' must have maximum of %s", rec.max_value);
    }
    if (rec.has_above && v <= BoundOf(rec.above_value)) {
      return fail("Option '%s' in section '%s' must be above %s", rec.above_value);
    }
    if (rec.has_below && v >= BoundOf(rec.below_value)) {
      return fail("Option '%s' in section '%s' must be below %s", rec.below_value);
    }
  }

  if (kind == Kind::kChoice) {
    auto it = choices->find(text);
    if (it == choices->end()) {
      return common::Fail(errors::NewConfigError("Choice '%s' for option '%s' in section '%s' is not a valid choice",
                                                 text, std::string(option), section_));
    }
    return value::Value(it->second);
  }
  return parsed;
}

common::Result<std::string> ConfigWrapper::GetText(std::string_view option, std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kText, nullptr));
  return v.AsText();
}

common::Result<int> ConfigWrapper::GetIntImpl(std::string_view option, std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kInt, nullptr));
  return static_cast<int>(v.AsInt());
}

common::Result<double> ConfigWrapper::GetFloatImpl(std::string_view option, std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kFloat, nullptr));
  return v.AsDouble();
}

common::Result<bool> ConfigWrapper::GetBooleanImpl(std::string_view option, std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kBool, nullptr));
  return v.AsBool();
}

common::Result<std::string> ConfigWrapper::GetChoiceImpl(std::string_view option, const ChoiceMap& choices,
                                                         std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kChoice, &choices));
  return v.AsText();
}

common::Result<std::vector<std::string>> ConfigWrapper::GetListImpl(std::string_view option,
                                                                    std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kList, nullptr));
  std::vector<std::string> out;
  for (const auto& item : v.AsList()) out.push_back(item.AsText());
  return out;
}

common::Result<std::vector<int>> ConfigWrapper::GetIntListImpl(std::string_view option,
                                                               std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kIntList, nullptr));
  std::vector<int> out;
  for (const auto& item : v.AsList()) out.push_back(static_cast<int>(item.AsInt()));
  return out;
}

common::Result<std::vector<double>> ConfigWrapper::GetFloatListImpl(std::string_view option,
                                                                    std::vector<Option> opts) const {
  auto v = TRY(Read(option, opts, Kind::kFloatList, nullptr));
  std::vector<double> out;
  for (const auto& item : v.AsList()) out.push_back(item.AsDouble());
  return out;
}

common::Result<value::Value> ConfigWrapper::GetListsImpl(std::string_view option, std::vector<Option> opts) const {
  return Read(option, opts, Kind::kLists, nullptr);
}

ConfigWrapper ConfigWrapper::GetSection(const std::string& name) const {
  return ConfigWrapper(printer_, fileconfig_, tracking_, name);
}

std::vector<ConfigWrapper> ConfigWrapper::GetPrefixSections(std::string_view prefix) const {
  std::vector<ConfigWrapper> out;
  for (const auto& s : fileconfig_->Sections()) {
    if (s.starts_with(prefix)) out.push_back(GetSection(s));
  }
  return out;
}

std::vector<std::string> ConfigWrapper::GetPrefixOptions(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& o : fileconfig_->Options(section_)) {
    if (o.starts_with(prefix)) out.push_back(o);
  }
  return out;
}

void ConfigWrapper::Deprecate(const std::string& option, const std::optional<std::string>& value,
                              const std::optional<std::string>& message) const {
  if (!fileconfig_->HasOption(section_, option) || printer_ == nullptr) return;
  auto obj = printer_->LookupObject("configfile");
  if (!obj) return;
  if (auto* d = dynamic_cast<ConfigDeprecator*>(obj->get())) d->Deprecate(section_, option, value, message);
}

}  // namespace zelto::configfile
