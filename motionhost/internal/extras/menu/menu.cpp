/*
 * Implements the menu entries: commands, editable inputs and lists, plus the text helpers they
 * share. Entries render templates against the manager's context, adding their own path and, for
 * inputs, the value. RunScript turns a script into G-code text, queues it on the manager and then
 * lets the entry react, which is how a click starts or ends an edit. A list is refilled by
 * Populate, narrowed by UpdateItems to what is enabled, and drawn from that narrowed list. Drawing
 * also drives time: the selected entry's heartbeat scrolls long names and reports changed values.
 */
#include "motionhost/internal/extras/menu/menu.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::menu {

namespace {

using configfile::Default;

std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(configfile::TrimSpace(s)); }

// Gives entries made at run time a path of their own. The counter is shared by the whole process
// and printed in hex, so the tenth is "menu __menu_a".
std::string NextIdentifier() {
  static std::atomic<std::uint64_t> counter{0};
  return common::Sprintf("menu __menu_%x", static_cast<unsigned long long>(++counter));
}

// A file name that would turn "M23 /NAME" into more than one command, or into a
// command other than the file selection: a control character ends or splits the line.
bool UnsafeFileName(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

// Whether a keyword argument of back() or exit() is set.
bool KeywordSet(const Dict& kwargs, std::string_view name, bool absent) {
  const Value* v = kwargs.Find(name);
  if (v == nullptr || v->IsUndefined()) return absent;
  // An explicit None means off even where absent is true. A non-empty string counts as set
  // whatever it says, so force="0" is true, while the number 0 is false.
  if (v->IsNone()) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsNumber()) return v->Number() != 0;
  if (v->IsString()) return !v->Str().empty();
  return true;
}

// ---- text helpers ---------------------------------------------------------------------

std::string MenuAsFlat(std::string_view text) {
  // Drops line breaks first and then one pair of matching outer quotes, so spaces inside the
  // quotes stay. A text that is a single quote mark becomes empty, and unequal quotes are kept.
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) continue;
    // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9).
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      i += 2;
      continue;
    }
    s += text[i];
  }
  if (!s.empty() && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.size() == 1 ? std::string() : s.substr(1, s.size() - 2);
  }
  return s;
}

std::string MenuAsFlat(const Value& v) { return MenuAsFlat(v.IsString() ? v.Str() : display::TextValue(v)); }

// Drops the first index units for scrolling. "~up~ab" has three units, so index 1 gives "ab";
// cutting by bytes would split a glyph or a UTF-8 character. An index past the end gives an empty
// text, a negative one the whole.
std::string SliceName(std::string_view name, int index) {
  // Units: each character of plain text, each "~glyph~" placeholder whole.
  std::vector<std::string_view> units;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '~') {
      const std::size_t close = name.find('~', i + 1);
      if (close != std::string_view::npos) {
        units.push_back(name.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
    len = std::min(len, name.size() - i);
    units.push_back(name.substr(i, len));
    i += len;
  }
  std::string out;
  for (std::size_t u = static_cast<std::size_t>(std::max(index, 0)); u < units.size(); ++u) out += units[u];
  return out;
}

// Pads by characters, not bytes. Longer text comes back whole, and DrawContainer relies on that to
// notice names that overrun the row.
std::string Ljust(std::string_view text, std::size_t width) {
  const std::size_t chars = gcode_macro::CharCount(text);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The whole text must be a number: "12abc" fails, and so does "1e999" as out of range. A leading
// plus is skipped because from_chars does not take one. Infinity and NaN are valid results, so
// callers have to check for them.
common::Result<double> LiteralFloat(std::string_view text) {
  const std::string t = Trim(text);
  double v = 0;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  if (!t.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (t.empty() || ec != std::errc() || ptr != end) {
    const std::string lower = [&] {
      std::string l = t;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }();
    if (lower == "inf" || lower == "+inf" || lower == "infinity") return HUGE_VAL;
    if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
    if (lower == "nan") return std::nan("");
    return common::Fail(common::Errorf(gcode_macro::kTemplateError, "could not convert string to float: %s", t));
  }
  return v;
}

// Words are matched by exact case, then numbers count as true unless zero: "2" is true, "0.0"
// false, "TRUE" an error.
common::Result<bool> LiteralBool(std::string_view text) {
  const std::string t = Trim(text);
  if (t == "None" || t == "False" || t == "false") return false;
  if (t == "True" || t == "true") return true;
  auto v = LiteralFloat(t);
  if (!v) return common::Fail(common::Errorf(gcode_macro::kTemplateError, "malformed node or string: %s", t));
  return *v != 0;
}

// Uses the shortest digits that read back as the same value and keeps a float look. -999999 gives
// "-999999.0", 1000000 gives "1e+06", 0.00001 gives "1e-05".
std::string FloatToText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const int exp = std::atoi(s.c_str() + s.find('e') + 1);
  std::string out;
  if (v != 0 && (exp < -4 || exp >= 6)) {
    // Mantissa, "e", the sign and at least two digits.
    const std::string mant = s.substr(0, s.find('e'));
    out = common::Sprintf("%se%c%02d", mant, exp < 0 ? '-' : '+', std::abs(exp));
  } else {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.assign(buf, fixed.ptr);
  }
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

// ---- items ------------------------------------------------------------------------------

MenuElement::MenuElement(MenuManager* manager, const configfile::ConfigWrapper* config, std::string name,
                         Scripts scripts)
    : manager_(manager) {
  // Section "menu a b" gives the path "a b". An entry without a section gets a literal name, ready
  // scripts and a generated path.
  if (config != nullptr) {
    const auto words = configfile::SectionWords(config->GetName());
    ns_ = Join(words, 1, words.size());
  } else {
    name_ = std::move(name);
    ns_ = NextIdentifier();
    scripts_ = std::move(scripts);
  }
}

common::Status MenuElement::Load(const configfile::ConfigWrapper& config) {
  if (auto text = TRY(bus::GetStringOptional(config, "index"))) index_ = TRY(config.GetInt("index"));
  name_tpl_ = TRY(manager_->LoadTemplate(config, "name"));
  if (auto text = TRY(bus::GetStringOptional(config, "enable"))) {
    // A plain boolean is settled here once. Other text becomes a template that is rendered at each
    // test, so the entry can come and go with the printer's state.
    if (auto b = configfile::ParseBooleanText(Trim(*text))) {
      enable_ = *b;
    } else {
      enable_tpl_ = TRY(manager_->LoadTemplate(config, "enable"));
    }
  }
  return common::Ok();
}

// The manager's menu table is shared by the entries, so "ns" is overwritten by whichever asked
// last; build the context right before rendering. "menu" is set after extra, so extra cannot
// replace it.
Dict MenuElement::GetContext(const Dict* extra) {
  Dict context = manager_->context();
  if (extra != nullptr) {
    for (const auto& [k, v] : *extra) context.Set(k, v);
  }
  manager_->menu_table().Set("ns", Value::String(ns_));
  context.Set("menu", Value::MakeDict(manager_->menu_table()));
  return context;
}

// From the path "a b", "..c" gives "a c", ".c" gives "a b c" and "c" stays "c". Two dots are
// tested first because such names also start with one. From a one-word path ".." gives an empty
// text, which AddMenuitem takes as no parent.
std::string MenuElement::GetNS(std::string_view raw) const {
  const std::string name = Trim(raw);
  if (name.starts_with("..")) {
    const auto words = configfile::SectionWords(ns_);
    const std::string parent = words.empty() ? std::string() : Join(words, 0, words.size() - 1);
    return Trim(parent + " " + Trim(std::string_view(name).substr(2)));
  }
  if (name.starts_with(".")) return Trim(ns_ + " " + Trim(std::string_view(name).substr(1)));
  return name;
}

// A template that fails or gives no readable boolean hides the entry.
bool MenuElement::EvalEnable(const Dict& context) {
  if (!enable_tpl_) return enable_;
  auto text = enable_tpl_->RenderWithContext(&context);
  if (!text) {
    logging::Exceptionf("Error evaluating menu enable: %s", text.error().Message());
    return false;
  }
  auto b = LiteralBool(*text);
  if (!b) {
    logging::Exceptionf("Error evaluating menu enable: %s", b.error().Message());
    return false;
  }
  return *b;
}

bool MenuElement::IsEnabled() { return EvalEnable(GetContext()); }

std::string MenuElement::RenderNameValue() {
  if (name_tpl_) {
    const Dict context = GetContext();
    auto text = name_tpl_->RenderWithContext(&context);
    if (!text) {
      logging::Exceptionf("Error rendering menu name: %s", text.error().Message());
      return "";
    }
    return MenuAsFlat(std::string_view(*text));
  }
  return name_ ? MenuAsFlat(std::string_view(*name_)) : std::string();
}

std::string MenuElement::RenderName(bool selected) {
  std::string text = RenderNameValue();
  if (selected && scroll_pos_) return SliceName(text, *scroll_pos_);
  scroll_pos_.reset();
  scroll_request_ = false;
  return text;
}

// Advances scrolling at most every half second. The request is true when the last draw overran,
// empty when the name fitted and false while no draw has answered. With 20 columns and a
// one-character prefix, a 22-character name passes through positions 0 to 3, fits there, and
// starts over.
void MenuElement::Heartbeat(double eventtime) {
  // Kept before the early returns, since MenuInput uses it as its clock for edits.
  last_heartbeat_ = eventtime;
  if (eventtime < scroll_next_) return;
  scroll_next_ = eventtime + 0.5;
  if (IsEditing()) return;
  if (!scroll_pos_ && scroll_request_ == true) {
    scroll_pos_ = 0;
    return;
  }
  if (scroll_request_ == true) {
    *scroll_pos_ += 1;
    scroll_request_ = false;
    return;
  }
  if (scroll_request_ == false) return;
  scroll_pos_.reset();
  scroll_request_ = false;
}

// Scripts are found by name, but the template sees the event from kwargs if one is given: "gcode"
// can run with the event "click". HandleScript gets the name and is called even when no script
// exists, so an input without a "click" script still toggles.
std::string MenuElement::RunScript(const std::string& name, const Dict& kwargs) {
  std::string event = name;
  if (const Value* e = kwargs.Find("event"); e != nullptr && !display::TextValue(*e).empty() && !e->IsNone()) {
    event = display::TextValue(*e);
  }
  std::string result;
  if (auto it = scripts_.find(name); it != scripts_.end()) {
    manager_->menu_table().Set("event", Value::String(event));
    Dict context = GetContext();
    const Script& script = it->second;
    if (script.tmpl) {
      auto text = script.tmpl->RenderWithContext(&context);
      if (text) {
        result = *text;
      } else {
        logging::Exceptionf("Script running error: %s", text.error().Message());
      }
    } else if (script.text) {
      result = *script.text;
    } else if (script.callback) {
      const Value v = script.callback(*this, context);
      result = v.IsUndefined() ? std::string() : display::TextValue(v);
    }
  }
  // The G-code is just queued here and runs later, whereas calls such as menu.back() took effect
  // during the render.
  manager_->QueueGcode(result);
  HandleScript(name);
  return result;
}

common::Result<ItemPtr> MenuCommand::New(MenuManager* manager, const configfile::ConfigWrapper* config,
                                         std::string name, Scripts scripts) {
  std::shared_ptr<MenuCommand> c(new MenuCommand(manager, config, std::move(name), std::move(scripts)));
  if (config != nullptr) {
    RETURN_IF_ERROR(c->Load(*config));
    RETURN_IF_ERROR(c->LoadCommand(*config));
  } else if (!c->scripts_.contains("gcode")) {
    c->scripts_["gcode"] = Script{};
  }
  return ItemPtr(c);
}

common::Status MenuCommand::LoadCommand(const configfile::ConfigWrapper& config) {
  scripts_["gcode"] = Script{TRY(manager_->LoadTemplate(config, "gcode", "")), std::nullopt, nullptr};
  return common::Ok();
}

common::Result<ItemPtr> MenuInput::New(MenuManager* manager, const configfile::ConfigWrapper* config,
                                       std::string name, Scripts scripts) {
  std::shared_ptr<MenuInput> c(new MenuInput(manager, config, std::move(name), std::move(scripts)));
  if (config != nullptr) {
    RETURN_IF_ERROR(c->Load(*config));
    RETURN_IF_ERROR(c->LoadCommand(*config));
    c->realtime_ = TRY(config->GetBoolean("realtime", Default(false)));
    c->input_tpl_ = TRY(manager->LoadTemplate(*config, "input"));
    c->input_min_tpl_ = TRY(manager->LoadTemplate(*config, "input_min", FloatToText(-999999)));
    c->input_max_tpl_ = TRY(manager->LoadTemplate(*config, "input_max", FloatToText(999999)));
    // Must be above zero, as Step divides by it.
    c->input_step_ = TRY(config->GetFloat("input_step", Default(1.0), configfile::Above(0.0)));
  } else if (!c->scripts_.contains("gcode")) {
    c->scripts_["gcode"] = Script{};
  }
  return ItemPtr(c);
}

// Adds the value as menu.input: the edited one during an edit, otherwise what the input template
// gives now. The base context comes first because that template is rendered with it.
Dict MenuInput::GetContext(const Dict* extra) {
  Dict context = MenuElement::GetContext(extra);
  const double v = input_value_ ? *input_value_ : EvalValue(context);
  manager_->menu_table().Set("input", Value::Float(v));
  context.Set("menu", Value::MakeDict(manager_->menu_table()));
  return context;
}

double MenuInput::EvalBound(const std::shared_ptr<gcode_macro::Template>& tmpl, double stored, const Dict& context,
                            const char* what) {
  if (!tmpl) return stored;
  auto text = tmpl->RenderWithContext(&context);
  auto v = text ? LiteralFloat(*text) : common::Result<double>(common::Fail(text.error()));
  // A NaN passes every clamp: it would be stepped and handed to the input's script. An
  // infinite bound is no bound.
  if (!v || std::isnan(*v)) {
    logging::Exceptionf("%s", what);
    return 0;
  }
  return *v;
}

double MenuInput::EvalValue(const Dict& context) {
  const double v = EvalBound(input_tpl_, 0, context, "Input value evaluation error");
  if (std::isfinite(v)) return v;
  logging::Exceptionf("Input value evaluation error");
  return 0;
}

void MenuInput::Init() {
  is_dirty_ = false;
  last_change_.reset();
  input_value_.reset();
}

void MenuInput::StartEditing() {
  if (input_value_) return;
  // Takes the base context, since MenuInput's own would evaluate the value as well. The bounds are
  // fixed here for the whole edit.
  const Dict context = MenuElement::GetContext();
  input_min_ = EvalBound(input_min_tpl_, input_min_, context, "Input min value evaluation error");
  input_max_ = EvalBound(input_max_tpl_, input_max_, context, "Input max value evaluation error");
  double v = EvalValue(context);
  // If the bounds are crossed the minimum wins, as it is applied last. With 0 to 100, 250 becomes
  // 100.
  v = std::max(std::min(v, input_max_), input_min_);
  input_value_ = v;
  last_change_ = last_heartbeat_;
  // Dirty from the start, so a realtime input reports its first value after the delay even when it
  // is not turned.
  is_dirty_ = true;
}

void MenuInput::Step(bool fast, int sign) {
  if (!input_value_) return;
  double step = input_step_;
  // A fast turn takes ten steps at once if the range holds more than 100: 0 to 255 by 1 moves by
  // 10, 0 to 100 by 1 still moves by 1.
  if (fast && (input_max_ - input_min_) / input_step_ > 100) step = 10 * input_step_;
  double v = *input_value_ + sign * std::fabs(step);
  v = std::max(std::min(v, input_max_), input_min_);
  if (v != *input_value_) {
    input_value_ = v;
    last_change_ = last_heartbeat_;
    is_dirty_ = true;
  }
}

void MenuInput::Heartbeat(double eventtime) {
  MenuElement::Heartbeat(eventtime);
  // Waits for more than 0.25 s without change, so quick turning gives one report. With the last
  // change at 5.2 s, the scripts run at the first heartbeat after 5.45 s. Without realtime the
  // flag is just cleared.
  if (is_dirty_ && last_change_ && input_value_ && eventtime - *last_change_ > 0.25) {
    if (realtime_) {
      RunScript("gcode", Dict{{"event", Value::String("change")}});
      RunScript("change");
    }
    is_dirty_ = false;
  }
}

void MenuInput::HandleScript(const std::string& name) {
  if (name != "click") return;
  if (IsEditing()) {
    StopEditing();
  } else {
    StartEditing();
  }
}

// ---- containers --------------------------------------------------------------------------

bool MenuContainer::IsEditing() const {
  return std::any_of(items_.begin(), items_.end(), [](const ItemPtr& i) { return i->IsEditing(); });
}

void MenuContainer::StopEditing() {
  for (const ItemPtr& i : items_) {
    if (i->IsEditing()) i->StopEditing();
  }
}

// parents_ holds the lists above this one, so finding itself there means a loop. If A contains B
// and B lists A, inserting A into B gives A the parents A and B, and it is refused.
common::Status MenuContainer::AssertRecursiveRelation() const {
  if (std::find(parents_.begin(), parents_.end(), this) != parents_.end()) {
    return common::Fail(errors::NewConfigError("Recursive relation of '%s' container", ns_));
  }
  return common::Ok();
}

std::optional<std::size_t> MenuContainer::IndexOfDirect(const Ref& ref) const {
  if (const auto* name = std::get_if<std::string>(&ref)) {
    const std::string t = Trim(*name);
    auto it = std::find(names_.begin(), names_.end(), t);
    if (it != names_.end()) return static_cast<std::size_t>(it - names_.begin());
    return std::nullopt;
  }
  const ItemPtr& item = std::get<ItemPtr>(ref);
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) return static_cast<std::size_t>(it - items_.begin());
  return std::nullopt;
}

std::optional<std::size_t> MenuContainer::IndexOfItem(const Ref& ref, bool look_inside) const {
  auto index = IndexOfDirect(ref);
  if (index || !look_inside) return index;
  for (const ItemPtr& item : items_) {
    auto* c = dynamic_cast<MenuContainer*>(item.get());
    if (c == nullptr) continue;
    auto inner = c->IndexOfDirect(ref);
    // Index 0 of a nested list is normally its own back entry, so a match there does not count.
    // The result is the position of the nested list, not of the entry in it.
    if (inner && *inner != 0) return IndexOfDirect(item);
  }
  return std::nullopt;
}

std::pair<ItemPtr, std::string> MenuContainer::LookupItem(const Ref& ref) {
  if (const auto* name = std::get_if<std::string>(&ref)) {
    const std::string t = Trim(*name);
    auto item = manager_->LookupMenuitem(GetNS(t));
    if (!item) {
      logging::Exceptionf("%s", item.error().Message());
      return {nullptr, t};
    }
    return {*item, t};
  }
  const ItemPtr& item = std::get<ItemPtr>(ref);
  return {item, item ? item->ns() : std::string()};
}

common::Status MenuContainer::InsertItem(const Ref& ref, std::optional<std::size_t> index) {
  auto [item, name] = LookupItem(ref);
  if (!item) return common::Ok();
  item->Init();
  // The new child takes over this list's ancestors plus the list itself. The loop test comes
  // before the insertion, so a refused list is not shown.
  if (auto* c = dynamic_cast<MenuContainer*>(item.get())) {
    c->parents_.insert(c->parents_.end(), parents_.begin(), parents_.end());
    c->parents_.push_back(this);
    RETURN_IF_ERROR(c->AssertRecursiveRelation());
  }
  if (index) {
    all_items_.insert(all_items_.begin() + static_cast<std::ptrdiff_t>(std::min(*index, all_items_.size())),
                      Entry{item, name});
  } else {
    all_items_.push_back({item, name});
  }
  return common::Ok();
}

// Refills the complete list; items_ keeps the old entries until UpdateItems runs. An entry that
// cannot be inserted is logged and left out, and the rest still appear.
void MenuContainer::Populate() {
  all_items_.clear();
  for (const std::string& name : NamesAsList()) {
    if (auto st = InsertItem(name); !st) logging::Exceptionf("%s", st.error().Message());
  }
  PopulateExtra();
  (void)manager_->printer()->SendEvent("menu:" + ns_ + ":populate");
}

ItemPtr MenuContainer::SelectAt(std::optional<std::size_t> index) {
  selected_ = index;
  if (index && *index < items_.size()) {
    items_[*index]->SelectItem();
    return items_[*index];
  }
  return nullptr;
}

// Stops at the last entry without wrapping: of three, index 2 stays 2. With nothing selected it
// takes the first entry, as SelectPrev does too.
ItemPtr MenuContainer::SelectNext() {
  std::optional<std::size_t> next;
  const std::size_t count = items_.size();
  if (selected_) {
    next = *selected_ + 1 < count ? *selected_ + 1 : *selected_;
  } else if (count > 0) {
    next = 0;
  }
  return SelectAt(next);
}

ItemPtr MenuContainer::SelectPrev() {
  std::optional<std::size_t> prev;
  const std::size_t count = items_.size();
  if (selected_) {
    prev = *selected_ > 0 && *selected_ < count ? *selected_ - 1 : *selected_;
  } else if (count > 0) {
    prev = 0;
  }
  return SelectAt(prev);
}

// Does not touch selected_, which may now point to another entry or past the end, so callers
// select again afterwards.
void MenuContainer::UpdateItems() {
  items_.clear();
  names_.clear();
  for (const Entry& e : all_items_) {
    if (e.item->IsEnabled()) {
      items_.push_back(e.item);
      names_.push_back(e.name);
    }
  }
}

common::Result<ItemPtr> MenuList::New(MenuManager* manager, const configfile::ConfigWrapper* config,
                                      std::string name, Scripts scripts, bool vsd) {
  std::shared_ptr<MenuList> l(new MenuList(manager, config, std::move(name), std::move(scripts)));
  l->vsd_ = vsd;
  if (config != nullptr) RETURN_IF_ERROR(l->Load(*config));
  Script back;
  back.callback = [](MenuElement& item, Dict&) {
    item.manager().Back(false, true);
    return Value::String("");
  };
  l->item_back_ = TRY(manager->MenuitemFrom("command", "..", Scripts{{"gcode", back}}));
  return ItemPtr(l);
}

std::vector<std::string> MenuList::NamesAsList() const {
  const auto* children = manager_->Children(ns_);
  return children ? *children : std::vector<std::string>{};
}

// The back entry goes to index 0, ahead of the declared children. Files follow them and are read
// at each filling, so reopening the list shows new ones. Without a virtual SD card or a readable
// file list, the list just has no files.
void MenuList::PopulateExtra() {
  viewport_top_ = 0;
  if (auto st = InsertItem(item_back_, 0); !st) logging::Exceptionf("%s", st.error().Message());
  if (!vsd_) return;
  auto sd = std::dynamic_pointer_cast<virtual_sdcard::VirtualSD>(
      manager_->printer()->LookupObjectDefault("virtual_sdcard", nullptr));
  if (!sd) return;
  auto files = sd->GetFileList(false);
  if (!files) return;
  for (const auto& f : *files) {
    // The entry runs "M23 /NAME": a name with a control character would add commands.
    if (UnsafeFileName(f.Name)) continue;
    auto item = manager_->MenuitemFrom("command", configfile::QuoteText(f.Name),
                                       Scripts{{"gcode", Script{nullptr, "M23 /" + f.Name, nullptr}}});
    if (!item) continue;
    if (auto st = InsertItem(*item); !st) logging::Exceptionf("%s", st.error().Message());
  }
}

void MenuList::DrawContainer(int nrows, double eventtime) {
  const std::size_t rows = static_cast<std::size_t>(std::max(nrows, 0));
  const std::size_t count = items_.size();
  if (selected_) {
    // Scrolls just far enough to show the selection: with 4 rows from 0 and index 6 selected, the
    // top becomes 3 and the rows show 3 to 6.
    if (*selected_ >= viewport_top_ + rows) viewport_top_ = *selected_ - rows + 1;
    if (*selected_ < viewport_top_) viewport_top_ = *selected_;
  } else {
    viewport_top_ = 0;
  }
  // A list that has shrunk must not leave blank rows below: 5 entries on 4 rows allow a top of at
  // most 1.
  viewport_top_ = count > rows ? std::min(viewport_top_, count - rows) : 0;
  const int cols = manager_->cols();
  auto& display = manager_->display();
  for (std::size_t y = 0; y < rows; ++y) {
    const std::size_t p = viewport_top_ + y;
    std::string prefix, text, suffix;
    ItemPtr item = p < count ? items_[p] : nullptr;
    const bool selected = item && selected_ && *selected_ == p;
    if (item) {
      if (selected) item->Heartbeat(eventtime);
      text = item->RenderName(selected);
      prefix = selected ? (item->IsEditing() ? "*" : item->Cursor()) : " ";
      if (item->IsContainer()) suffix = ">";
    }
    const int row = static_cast<int>(y);
    const int c = display.DrawText(row, 0, prefix, eventtime);
    const int width = std::max(0, cols - static_cast<int>(prefix.size()) - static_cast<int>(suffix.size()));
    const int c2 = display.DrawText(row, c, Ljust(text, static_cast<std::size_t>(width)), eventtime);
    if (item) {
      // c2 is the column after the name, so a value beyond cols means it did not fit. An entry
      // that is not selected, or fits, has its request cleared.
      if (selected && c2 > cols && item->IsScrollable()) {
        item->NeedScroller(true);
      } else {
        item->NeedScroller(std::nullopt);
      }
    }
    // Drawn last, since a long name runs over the final column.
    if (!suffix.empty()) display.DrawText(row, cols - static_cast<int>(suffix.size()), suffix, eventtime);
  }
}

}  // namespace zelto::extras::menu
