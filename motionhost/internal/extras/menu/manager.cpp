/*
 * Turns buttons and an encoder into key events, keeps the stack of open lists they act on, and
 * runs the G-code that entries produce. MenuKeys reports keys to MenuManager::KeyEvent, which
 * moves the selection, edits a value, or opens or leaves a list. Drawing comes separately through
 * ScreenUpdate. Scripts are queued and run from a reactor callback, so a key press does not wait
 * for them. The template context must be renewed before entries are tested or rendered.
 */
#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/menu/menu.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::menu {

namespace {

using configfile::Default;

// Seconds the click button must be held for a long click. Pressed at 10.0 s, the timer is due at
// 10.8 s: a release at 10.5 s gives "click", one at 11.0 s follows "long_click".
constexpr double kLongClick = 0.8;

}  // namespace

// The lambdas hold a plain pointer to the new object, so it has to outlive the timer and the
// button registrations; MenuManager keeps it in keys_.
common::Result<std::shared_ptr<MenuKeys>> MenuKeys::New(const configfile::ConfigWrapper& config,
                                                        std::function<void(const std::string&, double)> callback) {
  std::shared_ptr<MenuKeys> k(new MenuKeys());
  k->printer_ = config.GetPrinter();
  k->reactor_ = k->printer_->GetReactor();
  k->callback_ = std::move(callback);
  auto obj = TRY(k->printer_->LoadObject(config, "buttons"));
  auto b = std::dynamic_pointer_cast<buttons::PrinterButtons>(obj);
  if (!b) return common::Fail(errors::NewConfigError("Internal error: buttons object has wrong type"));
  const std::string pins = TRY(config.Get("encoder_pins", Default("")));
  const std::string steps =
      TRY(config.GetChoice("encoder_steps_per_detent", {{"2", "2"}, {"4", "4"}}, Default("4")));
  MenuKeys* raw = k.get();
  // Idle until ClickKey arms it. Clearing the flag here stops the later release from sending
  // "click" as well.
  k->click_timer_ = k->reactor_->RegisterTimer(
      [raw](double eventtime) {
        raw->is_short_click_ = false;
        raw->callback_("long_click", eventtime);
        return reactor::kNever;
      },
      reactor::kNever);
  if (!pins.empty()) {
    // "a, b" gives two parts, trimmed below; "a" gives one and "a,b," three, and both are refused.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto comma = pins.find(',', start);
      parts.push_back(pins.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() != 2) return common::Fail(errors::NewConfigError("Unable to parse encoder_pins"));
    auto trim = [](std::string s) {
      const auto b0 = s.find_first_not_of(" \t");
      const auto e0 = s.find_last_not_of(" \t");
      return b0 == std::string::npos ? std::string() : s.substr(b0, e0 - b0 + 1);
    };
    RETURN_IF_ERROR(b->RegisterRotaryEncoder(
        trim(parts[0]), trim(parts[1]), [raw](double t) { raw->Clockwise(t); },
        [raw](double t) { raw->CounterClockwise(t); }, steps == "2" ? 2 : 4));
  }
  k->encoder_fast_rate_ = TRY(config.GetFloat("encoder_fast_rate", Default(0.03), configfile::Above(0.0)));
  RETURN_IF_ERROR(k->RegisterButton(config, *b, "click_pin", nullptr,
                                    [raw](double eventtime, int state) { raw->ClickKey(eventtime, state != 0); }));
  for (const char* key : {"back", "up", "down"}) {
    const std::string name = key;
    RETURN_IF_ERROR(k->RegisterButton(config, *b, name + "_pin", [raw, name](double t) { raw->callback_(name, t); },
                                      nullptr));
  }
  configfile::Printer* printer = k->printer_;
  RETURN_IF_ERROR(k->RegisterButton(
      config, *b, "kill_pin", [printer](double) { printer->InvokeShutdown("Shutdown due to kill button!"); }, nullptr));
  return k;
}

// Callers set one of push and button; push wins if set. An empty pin option registers nothing and
// succeeds, so each button is optional.
common::Status MenuKeys::RegisterButton(const configfile::ConfigWrapper& config, buttons::PrinterButtons& b,
                                        const std::string& option, buttons::PushCallback push,
                                        buttons::ButtonCallback button) {
  const std::string pin = TRY(config.Get(option, Default("")));
  if (pin.empty()) return common::Ok();
  if (TRY(bus::GetStringOptional(config, "analog_range_" + option))) {
    auto range = TRY(config.GetFloatList("analog_range_" + option, configfile::Count(2)));
    const double pullup = TRY(config.GetFloat("analog_pullup_resistor", Default(4700.0), configfile::Above(0.0)));
    if (push) return b.RegisterADCPush(pin, range[0], range[1], pullup, std::move(push));
    return b.RegisterADCButton(pin, range[0], range[1], pullup, std::move(button));
  }
  if (push) return b.RegisterButtonPush(pin, std::move(push));
  return b.RegisterButtons({pin}, std::move(button));
}

// A release sends "click" if the timer has not cleared the flag. The timer is stopped then, or it
// would report "long_click" for a button no longer held.
void MenuKeys::ClickKey(double eventtime, bool pressed) {
  if (pressed) {
    is_short_click_ = true;
    reactor_->UpdateTimer(click_timer_, eventtime + kLongClick);
  } else if (is_short_click_) {
    reactor_->UpdateTimer(click_timer_, reactor::kNever);
    is_short_click_ = false;
    callback_("click", eventtime);
  }
}

// Sends the fast key when the detent recorded in last is recent enough. With a rate of 0.03,
// detents at 5.00 and 5.02 s make the second fast; one at 5.10 s is normal again.
void MenuKeys::Step(double eventtime, double& last, const char* key, const char* fast_key) {
  callback_(eventtime - last <= encoder_fast_rate_ ? fast_key : key, eventtime);
  last = eventtime;
}

// Sets up in dependency order: loading an entry's templates needs macro_, and the root is looked
// up last because either the built-in text or the printer config may declare it. Handlers hold a
// raw pointer, so the manager must outlive them.
common::Result<std::shared_ptr<MenuManager>> MenuManager::New(const configfile::ConfigWrapper& config,
                                                              display::MenuDisplay* display) {
  std::shared_ptr<MenuManager> m(new MenuManager());
  m->display_ = display;
  m->printer_ = config.GetPrinter();
  RETURN_IF_ERROR(m->printer_->LookupObject("configfile"));
  auto gobj = TRY(m->printer_->LookupObject("gcode"));
  m->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (m->gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  auto mobj = TRY(m->printer_->LoadObject(config, "gcode_macro"));
  m->macro_ = std::dynamic_pointer_cast<gcode_macro::PrinterGCodeMacro>(mobj);
  if (!m->macro_) return common::Fail(errors::NewConfigError("Internal error: gcode_macro object has wrong type"));
  std::tie(m->cols_, m->rows_) = display->GetDimensions();
  m->reactor_ = m->printer_->GetReactor();
  m->root_name_ = TRY(config.Get("menu_root", Default("__main")));
  m->timeout_ = TRY(config.GetInt("menu_timeout", Default(0)));
  m->reverse_navigation_ = TRY(config.GetBoolean("menu_reverse_navigation", Default(false)));
  RETURN_IF_ERROR(m->printer_->AddObject("menu", m));
  MenuManager* raw = m.get();
  m->printer_->RegisterEventHandler("zelto:ready", [raw](std::span<const value::Value>) {
    raw->timeout_timer_ = raw->reactor_->RegisterTimer(
        [raw](double eventtime) {
          raw->TimeoutCheck();
          return eventtime + 1.0;
        },
        reactor::kNow);
    return common::Result<value::Value>(std::in_place);
  });
  // A print hides what moves, extrudes or restarts; a menu left open must not keep
  // offering it.
  m->printer_->RegisterEventHandler("idle_timeout:printing", [raw](std::span<const value::Value>) {
    raw->Refresh(raw->reactor_->Monotonic());
    return common::Result<value::Value>(std::in_place);
  });
  m->keys_ = TRY(MenuKeys::New(config, [raw](const std::string& key, double t) { raw->KeyEvent(key, t); }));
  // Built-in entries go in first, so that a section of the same name in the printer config
  // replaces them.
  RETURN_IF_ERROR(m->LoadConfig(config, "menu.cfg", BuiltinMenuConfig()));
  RETURN_IF_ERROR(m->LoadMenuitems(config));
  m->root_ = TRY(m->LookupMenuitem(m->root_name_));
  m->SendEvent("init");
  return m;
}

common::Status MenuManager::LoadConfig(const configfile::ConfigWrapper& config, std::string_view name,
                                       std::string_view text) {
  auto fc = configfile::BuildFileConfig(text, name);
  if (!fc) return common::Fail(errors::NewConfigError("Cannot load config '%s'", std::string(name)));
  const configfile::ConfigWrapper own(config.GetPrinter(), std::make_shared<configfile::FileConfig>(std::move(*fc)),
                                      nullptr, "printer");
  return LoadMenuitems(own);
}

common::Status MenuManager::LoadMenuitems(const configfile::ConfigWrapper& config) {
  for (const configfile::ConfigWrapper& section : config.GetPrefixSections("menu ")) {
    const std::string type = TRY(section.Get("type"));
    ItemPtr item = TRY(MakeItem(type, &section, "", {}));
    const std::string name = item->GetNS(".");
    AddMenuitem(name, std::move(item));
  }
  return common::Ok();
}

// Serves config sections and entries made while running; the latter pass a null config with a name
// and scripts. "vsdlist" is a list that also shows the virtual SD card's files.
common::Result<ItemPtr> MenuManager::MakeItem(const std::string& type, const configfile::ConfigWrapper* config,
                                              std::string name, Scripts scripts) {
  if (type == "command") return MenuCommand::New(this, config, std::move(name), std::move(scripts));
  if (type == "input") return MenuInput::New(this, config, std::move(name), std::move(scripts));
  if (type == "list" || type == "vsdlist") {
    return MenuList::New(this, config, std::move(name), std::move(scripts), type == "vsdlist");
  }
  if (type == "disabled") return ItemPtr(std::make_shared<MenuDisabled>(this));
  return common::Fail(errors::NewConfigError(
      "Choice '%s' for option '%s' is not a valid choice", type,
      "{'disabled': <class 'extras.display.menu.MenuDisabled'>, 'command': <class 'extras.display.menu.MenuCommand'>, "
      "'input': <class 'extras.display.menu.MenuInput'>, 'list': <class 'extras.display.menu.MenuList'>, "
      "'vsdlist': <class 'extras.display.menu.MenuVSDList'>}"));
}

common::Result<ItemPtr> MenuManager::MenuitemFrom(const std::string& type, std::string name, Scripts scripts) {
  return MakeItem(type, nullptr, std::move(name), std::move(scripts));
}

// Places the entry under the path without its last word: "a b c" goes under "a b", and "a" has no
// parent. A repeated declaration replaces the entry but keeps its old place, so its index is not
// applied.
void MenuManager::AddMenuitem(const std::string& name, ItemPtr item) {
  const bool existing = menuitems_.contains(name);
  if (existing) logging::Infof("Declaration of '%s' hides previous menuitem declaration", name);
  const std::string parent = item->GetNS("..");
  const std::optional<int> index = item->Index();
  menuitems_[name] = std::move(item);
  if (parent.empty() || existing) return;
  auto& list = children_[parent];
  if (index) {
    // An index outside the list goes to the nearest end: with three children so far, 10 inserts at
    // 3 and -2 at 0. Later inserts can shift the entry.
    const auto at = std::clamp<std::ptrdiff_t>(*index, 0, static_cast<std::ptrdiff_t>(list.size()));
    list.insert(list.begin() + at, name);
  } else {
    list.push_back(name);
  }
}

common::Result<std::shared_ptr<gcode_macro::Template>> MenuManager::LoadTemplate(
    const configfile::ConfigWrapper& config, std::string_view option, std::optional<std::string> default_text) {
  return macro_->LoadTemplate(config, option, std::move(default_text));
}

common::Result<ItemPtr> MenuManager::LookupMenuitem(const std::string& name) const {
  auto it = menuitems_.find(name);
  if (it == menuitems_.end()) return common::Fail(errors::NewConfigError("Unknown menuitem '%s'", name));
  return it->second;
}

const std::vector<std::string>* MenuManager::Children(const std::string& ns) const {
  auto it = children_.find(ns);
  return it == children_.end() ? nullptr : &it->second;
}

void MenuManager::SendEvent(const std::string& event) {
  (void)printer_->SendEvent("menu:" + event);
}

value::Value MenuManager::GetStatus(double) {
  return value::Map{{"timeout", static_cast<std::int64_t>(timeout_)},
                    {"running", running_},
                    {"rows", static_cast<std::int64_t>(rows_)},
                    {"cols", static_cast<std::int64_t>(cols_)}};
}

// Replacing menu_ also drops the "ns", "input" and "event" values left by earlier renders. The
// callables act on the manager at once, while the template is still being rendered.
void MenuManager::UpdateContext(double eventtime) {
  context_ = macro_->CreateTemplateContext(eventtime);
  menu_ = Dict{};
  menu_.Set("eventtime", Value::Float(eventtime));
  menu_.Set("back", Value::Callable("back", [this](std::span<const Value>, const Dict& kwargs) -> common::Result<Value> {
              Back(KeywordSet(kwargs, "force", false), KeywordSet(kwargs, "update", true));
              return Value::String("");
            }));
  menu_.Set("exit", Value::Callable("exit", [this](std::span<const Value>, const Dict& kwargs) -> common::Result<Value> {
              Exit(KeywordSet(kwargs, "force", false));
              return Value::String("");
            }));
  context_.Set("menu", Value::MakeDict(menu_));
}

bool MenuManager::ScreenUpdate(double eventtime) {
  if (!running_) return false;
  UpdateContext(eventtime);
  if (MenuContainer* top = Top()) {
    top->Heartbeat(eventtime);
    top->DrawContainer(rows_, eventtime);
  }
  return true;
}

// Fills, filters by enable, then selects, in that order, because the selection is an index into
// the filtered list.
void MenuManager::StackPush(const std::shared_ptr<MenuContainer>& c) {
  c->Populate();
  if (!c->IsEditing()) {
    c->UpdateItems();
    c->InitSelection();
  }
  stack_.push_back(c);
}

// With update false the parent keeps the entries and selection it had before.
void MenuManager::StackPop(bool update) {
  if (stack_.empty()) return;
  stack_.pop_back();
  if (MenuContainer* parent = Top(); parent != nullptr && !parent->IsEditing() && update) {
    parent->UpdateItems();
    parent->InitSelection();
  }
}

// The context must be set before StackPush, which evaluates enable templates. running_ turns true
// last, so "begin" handlers run with the menu not yet open.
void MenuManager::Begin(double eventtime) {
  stack_.clear();
  timer_ = 0;
  auto root = std::dynamic_pointer_cast<MenuContainer>(root_);
  if (!root) {
    logging::Errorf("Invalid root, menu stopped!");
    running_ = false;
    return;
  }
  SendEvent("begin");
  UpdateContext(eventtime);
  root->InitSelection();
  StackPush(root);
  running_ = true;
}

// On a closed menu either kind of click opens it and does nothing more; the other keys have no
// effect there beyond the redraw.
void MenuManager::KeyEvent(const std::string& key, double eventtime) {
  if (key == "up" || key == "fast_up") {
    Up(key == "fast_up");
  } else if (key == "down" || key == "fast_down") {
    Down(key == "fast_down");
  } else if (key == "back") {
    Back(false, true);
  } else if (key == "click" || key == "long_click") {
    if (running_) {
      Press(key, eventtime);
    } else {
      Begin(eventtime);
    }
  }
  display_->RequestRedraw();
}

// Up lowers a value under edit and Down raises it. reverse_navigation_ swaps the direction in
// lists alone, and fast affects edits alone.
void MenuManager::Up(bool fast) {
  MenuContainer* top = running_ ? Top() : nullptr;
  if (top == nullptr) return;
  timer_ = 0;
  auto* input = dynamic_cast<MenuInput*>(top->SelectedItem().get());
  if (input != nullptr && input->IsEditing()) {
    input->DecValue(fast);
  } else if (reverse_navigation_) {
    top->SelectNext();
  } else {
    top->SelectPrev();
  }
}

void MenuManager::Down(bool fast) {
  MenuContainer* top = running_ ? Top() : nullptr;
  if (top == nullptr) return;
  timer_ = 0;
  auto* input = dynamic_cast<MenuInput*>(top->SelectedItem().get());
  if (input != nullptr && input->IsEditing()) {
    input->IncValue(fast);
  } else if (reverse_navigation_) {
    top->SelectPrev();
  } else {
    top->SelectNext();
  }
}

// Opens a list, runs a command, or starts or ends an edit. The shared pointer keeps the entry
// alive while its script, through back(), changes the stack.
void MenuManager::Press(const std::string& event, double eventtime) {
  MenuContainer* top = running_ ? Top() : nullptr;
  if (top == nullptr) return;
  timer_ = 0;
  ItemPtr item = top->SelectedItem();
  if (!item) return;
  // The list on screen was built at its last update: a press on what is no longer
  // offered (a print started since) is refused, and the menu shows what now is.
  UpdateContext(eventtime);
  bool offered = item->IsEnabled();
  // The root is not tested. With root, A and B open, the entry, A and B must all be enabled.
  for (std::size_t i = 1; offered && i < stack_.size(); ++i) offered = stack_[i]->IsEnabled();
  if (!offered) {
    // Ends the edit first, since Refresh leaves a list under edit as it is.
    item->StopEditing();
    Refresh(eventtime);
    return;
  }
  if (auto c = std::dynamic_pointer_cast<MenuContainer>(item)) {
    StackPush(c);
    return;
  }
  const Dict kwargs{{"event", Value::String(event)}};
  // The first click finds no edit and runs "click" alone, which starts one. The second runs
  // "gcode" with the edited value, then "click", which ends the edit; the reverse order would lose
  // the value. A long click during an edit runs "gcode" and leaves it open.
  if (dynamic_cast<MenuInput*>(item.get()) != nullptr) {
    if (item->IsEditing()) item->RunScript("gcode", kwargs);
    item->RunScript(event);
    return;
  }
  item->RunScript("gcode", kwargs);
  item->RunScript(event);
}

void MenuManager::Refresh(double eventtime) {
  if (!running_ || stack_.empty()) return;
  UpdateContext(eventtime);
  // Every open list from the first one that is no longer offered is closed, edits in
  // them dropped unrun.
  std::size_t keep = 1;
  while (keep < stack_.size() && stack_[keep]->IsEnabled()) ++keep;
  // keep counts the lists that stay, the root among them. With root, A, B and C open and B
  // disabled, it is 2: B and C close and A is filtered again.
  if (keep < stack_.size()) {
    for (std::size_t i = keep; i < stack_.size(); ++i) stack_[i]->StopEditing();
    stack_.resize(keep);
    Top()->UpdateItems();
    Top()->InitSelection();
  } else if (MenuContainer* top = Top(); !top->IsEditing()) {
    // Remembered by entry, since the filter can shift positions: if index 1 of five disappears, a
    // selection at 3 follows its entry to 2.
    const ItemPtr selected = top->SelectedItem();
    top->UpdateItems();
    const auto index = selected ? top->IndexOfItem(selected, false) : std::nullopt;
    if (index) {
      top->SelectAt(index);
    } else {
      top->InitSelection();
    }
  }
  display_->RequestRedraw();
}

// An open edit blocks this unless force is set, which drops the edit and then leaves the list.
void MenuManager::Back(bool force, bool update) {
  MenuContainer* top = running_ ? Top() : nullptr;
  if (top == nullptr) return;
  timer_ = 0;
  if (ItemPtr item = top->SelectedItem(); item && dynamic_cast<MenuInput*>(item.get()) && item->IsEditing()) {
    if (!force) return;
    item->StopEditing();
  }
  if (stack_.size() > 1) {
    ItemPtr removed = stack_.back();
    StackPop(update);
    MenuContainer* parent = Top();
    // Puts the selection back on the list just left, or on the sub-list that contains it. If
    // neither is found, the selection StackPop left is kept, or made anew when missing.
    if (auto index = parent->IndexOfItem(removed, true)) {
      parent->SelectAt(index);
    } else if (!parent->SelectedItem()) {
      parent->InitSelection();
    }
  } else {
    StackPop(true);
    running_ = false;
  }
}

// Closes the menu from any depth. The stack is left as it is; Begin clears it on the next opening.
void MenuManager::Exit(bool force) {
  MenuContainer* top = running_ ? Top() : nullptr;
  if (top == nullptr) return;
  timer_ = 0;
  if (ItemPtr item = top->SelectedItem();
      !force && item && dynamic_cast<MenuInput*>(item.get()) && item->IsEditing()) {
    return;
  }
  SendEvent("exit");
  running_ = false;
}

// Runs once a second. With a timeout of 3, three calls raise timer_ to 3 and the fourth closes the
// menu, unless a key resets it. During an edit Exit refuses but has already zeroed timer_, so the
// wait starts over. A timeout of 0 turns this off.
void MenuManager::TimeoutCheck() {
  if (running_ && timeout_ > 0 && std::dynamic_pointer_cast<MenuContainer>(root_)) {
    if (timer_ < timeout_) {
      timer_++;
    } else {
      Exit(false);
    }
    return;
  }
  timer_ = 0;
}

// A queue with entries means a dispatch is already scheduled or running, so the callback is
// registered for the first script alone. RunScript also hands over empty results, which are
// dropped.
void MenuManager::QueueGcode(const std::string& script) {
  if (script.empty()) return;
  if (gcode_queue_.empty()) {
    reactor_->RegisterCallback([this](double) {
      DispatchGcode();
      return value::Value();
    });
  }
  gcode_queue_.push_back(script);
}

void MenuManager::DispatchGcode() {
  while (!gcode_queue_.empty()) {
    // The script stays first until it has run, so scripts queued meanwhile join this
    // dispatch instead of starting another. It runs from a copy: those presses grow the
    // queue while this one waits for the G-code lock, which moves its elements.
    const std::string script = gcode_queue_.front();
    // An error is logged and the loop goes on, so a failing script does not hold up those behind
    // it.
    if (auto st = gcode_->RunScript(script); !st) {
      logging::Exceptionf("Script running error: %s", st.error().Message());
    }
    gcode_queue_.erase(gcode_queue_.begin());
  }
}

void Register() {
  display::SetMenuFactory([](const configfile::ConfigWrapper& config,
                             display::MenuDisplay* display) -> common::Result<std::shared_ptr<display::DisplayMenu>> {
    auto m = TRY(MenuManager::New(config, display));
    return std::shared_ptr<display::DisplayMenu>(m);
  });
}

}  // namespace zelto::extras::menu
