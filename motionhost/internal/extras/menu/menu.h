// The menu of the primary display: a tree of items declared by [menu PATH] sections
// (built-in "menu.cfg" first, the printer configuration replacing a built-in path as a
// whole), walked with up/down/click/back keys from buttons and a rotary encoder.
//
// Items: "command" (runs its gcode script when pressed), "input" (a number edited in
// place, handed to its script), "list" (a sub-menu of the items below its path),
// "vsdlist" (a list that also offers the virtual SD card's files) and "disabled".
// Names, enable conditions and scripts are templates rendered in a context with the
// table `menu` (ns, event, input, eventtime, back(), exit()).
//
// Scripts never run G-code inside key handling: they queue text that a reactor callback
// of the manager runs afterwards, one script after the other. Everything runs on the
// reactor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/display/display.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/gcode_macro/value.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::gcode {
class GCodeDispatch;
}
namespace zelto::buttons {
class PrinterButtons;
}

namespace zelto::extras::menu {

using gcode_macro::Dict;
using gcode_macro::Value;

class MenuManager;
class MenuElement;
using ItemPtr = std::shared_ptr<MenuElement>;

// What an item runs: a template, a fixed text, or a callback whose value becomes text.
struct Script {
  std::shared_ptr<gcode_macro::Template> tmpl;
  std::optional<std::string> text;
  std::function<Value(MenuElement&, Dict&)> callback;
};
using Scripts = std::map<std::string, Script>;

class MenuElement : public std::enable_shared_from_this<MenuElement> {
 public:
  virtual ~MenuElement() = default;

  std::string Cursor() const { return ">"; }
  // The manager's context with `extra` over it and menu.ns set.
  virtual Dict GetContext(const Dict* extra = nullptr);
  // "." is this item, ".x" a child, "..x" a sibling, anything else absolute.
  std::string GetNS(std::string_view name = ".") const;
  const std::string& ns() const { return ns_; }
  virtual void HandleScript(const std::string&) {}
  virtual void Heartbeat(double eventtime);
  std::optional<int> Index() const { return index_; }
  virtual void Init() {}
  virtual bool IsEditing() const { return false; }
  virtual bool IsEnabled();
  virtual bool IsScrollable() const { return true; }
  virtual bool IsContainer() const { return false; }
  void NeedScroller(std::optional<bool> flag) { scroll_request_ = flag; }
  std::string RenderName(bool selected);
  std::string RunScript(const std::string& name, const Dict& kwargs = {});
  void SelectItem() {
    scroll_pos_.reset();
    scroll_request_ = false;
  }
  virtual void StartEditing() {}
  virtual void StopEditing() {}
  MenuManager& manager() const { return *manager_; }

 protected:
  MenuElement(MenuManager* manager, const configfile::ConfigWrapper* config, std::string name, Scripts scripts);
  common::Status Load(const configfile::ConfigWrapper& config);
  bool EvalEnable(const Dict& context);
  std::string RenderNameValue();

  MenuManager* manager_;
  std::optional<int> index_;
  bool enable_ = true;
  std::optional<std::string> name_;
  std::shared_ptr<gcode_macro::Template> enable_tpl_, name_tpl_;
  std::string ns_;
  std::optional<double> last_heartbeat_;
  std::optional<int> scroll_pos_;
  std::optional<bool> scroll_request_ = false;
  double scroll_next_ = 0;
  Scripts scripts_;

  friend class MenuManager;
};

class MenuDisabled final : public MenuElement {
 public:
  explicit MenuDisabled(MenuManager* manager) : MenuElement(manager, nullptr, "", {}) {}
  bool IsEnabled() override { return false; }
};

class MenuCommand : public MenuElement {
 public:
  static common::Result<ItemPtr> New(MenuManager* manager, const configfile::ConfigWrapper* config, std::string name,
                                     Scripts scripts);

 protected:
  using MenuElement::MenuElement;
  common::Status LoadCommand(const configfile::ConfigWrapper& config);
};

class MenuInput final : public MenuCommand {
 public:
  static common::Result<ItemPtr> New(MenuManager* manager, const configfile::ConfigWrapper* config, std::string name,
                                     Scripts scripts);

  Dict GetContext(const Dict* extra = nullptr) override;
  void HandleScript(const std::string& name) override;
  void Heartbeat(double eventtime) override;
  void Init() override;
  bool IsEditing() const override { return input_value_.has_value(); }
  bool IsEnabled() override { return EvalEnable(MenuElement::GetContext()); }
  bool IsScrollable() const override { return false; }
  void StartEditing() override;
  void StopEditing() override { input_value_.reset(); }
  void IncValue(bool fast) { Step(fast, +1); }
  void DecValue(bool fast) { Step(fast, -1); }
  std::optional<double> value() const { return input_value_; }

 private:
  using MenuCommand::MenuCommand;
  double EvalBound(const std::shared_ptr<gcode_macro::Template>& tmpl, double stored, const Dict& context,
                   const char* what);
  double EvalValue(const Dict& context);
  void Step(bool fast, int sign);

  double input_min_ = -999999, input_max_ = 999999, input_step_ = 1;
  bool realtime_ = false;
  std::shared_ptr<gcode_macro::Template> input_tpl_, input_min_tpl_, input_max_tpl_;
  bool is_dirty_ = false;
  std::optional<double> last_change_;
  std::optional<double> input_value_;
};

class MenuContainer : public MenuElement {
 public:
  struct Entry {
    ItemPtr item;
    std::string name;
  };
  // An entry to insert: a name (resolved relative to this container) or an item.
  using Ref = std::variant<std::string, ItemPtr>;

  bool IsContainer() const override { return true; }
  void Init() override { parents_.clear(); }
  bool IsEditing() const override;
  void StopEditing() override;

  common::Status AssertRecursiveRelation() const;
  virtual void DrawContainer(int, double) {}
  std::optional<std::size_t> IndexOfDirect(const Ref& ref) const;
  std::optional<std::size_t> IndexOfItem(const Ref& ref, bool look_inside) const;
  void InitSelection() { SelectAt(0); }
  common::Status InsertItem(const Ref& ref, std::optional<std::size_t> index = std::nullopt);
  ItemPtr ItemAt(std::size_t i) const { return i < items_.size() ? items_[i] : nullptr; }
  std::size_t ItemCount() const { return items_.size(); }
  std::pair<ItemPtr, std::string> LookupItem(const Ref& ref);
  virtual std::vector<std::string> NamesAsList() const { return {}; }
  void Populate();
  virtual void PopulateExtra() {}
  ItemPtr SelectAt(std::optional<std::size_t> index);
  ItemPtr SelectNext();
  ItemPtr SelectPrev();
  ItemPtr SelectedItem() const { return selected_ && *selected_ < items_.size() ? items_[*selected_] : nullptr; }
  void UpdateItems();
  const std::vector<std::string>& names() const { return names_; }

 protected:
  using MenuElement::MenuElement;

  std::optional<std::size_t> selected_;
  std::vector<Entry> all_items_;
  std::vector<ItemPtr> items_;
  std::vector<std::string> names_;
  std::vector<MenuContainer*> parents_;
};

class MenuList : public MenuContainer {
 public:
  static common::Result<ItemPtr> New(MenuManager* manager, const configfile::ConfigWrapper* config, std::string name,
                                     Scripts scripts, bool vsd = false);
  void DrawContainer(int nrows, double eventtime) override;
  std::vector<std::string> NamesAsList() const override;
  void PopulateExtra() override;

 protected:
  using MenuContainer::MenuContainer;
  std::size_t viewport_top_ = 0;
  ItemPtr item_back_;
  bool vsd_ = false;
};

// The keys of [display]: buttons, analog buttons and a rotary encoder turned into key
// events: a click key sends "click" on a release within 0.8 s of its press, else
// "long_click" once while still held; an encoder step soon after the previous one in the
// same direction is a fast one.
class MenuKeys {
 public:
  using Callback = std::function<void(const std::string& key, double eventtime)>;
  static common::Result<std::shared_ptr<MenuKeys>> New(const configfile::ConfigWrapper& config, Callback callback);

  void ClickKey(double eventtime, bool pressed);
  void Clockwise(double eventtime) { Step(eventtime, last_cw_, "up", "fast_up"); }
  void CounterClockwise(double eventtime) { Step(eventtime, last_ccw_, "down", "fast_down"); }

 private:
  MenuKeys() = default;
  void Step(double eventtime, double& last, const char* key, const char* fast_key);
  common::Status RegisterButton(const configfile::ConfigWrapper& config, buttons::PrinterButtons& b,
                                const std::string& option, std::function<void(double)> push,
                                std::function<void(double, int)> button);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  Callback callback_;
  double encoder_fast_rate_ = 0.03;
  double last_cw_ = 0, last_ccw_ = 0;
  bool is_short_click_ = false;
  reactor::TimerPtr click_timer_;
};

// The menu of [display] and the printer object "menu".
class MenuManager final : public configfile::PrinterObject,
                          public configfile::StatusProvider,
                          public display::DisplayMenu,
                          public std::enable_shared_from_this<MenuManager> {
 public:
  static common::Result<std::shared_ptr<MenuManager>> New(const configfile::ConfigWrapper& config,
                                                          display::MenuDisplay* display);

  // display::DisplayMenu
  bool ScreenUpdate(double eventtime) override;
  value::Value GetStatus(double eventtime) override;

  void KeyEvent(const std::string& key, double eventtime);
  bool IsRunning() const { return running_; }
  void Begin(double eventtime);
  void Back(bool force = false, bool update = true);
  void Exit(bool force = false);
  void TimeoutCheck();
  MenuKeys& keys() const { return *keys_; }

  // For the items.
  common::Result<std::shared_ptr<gcode_macro::Template>> LoadTemplate(const configfile::ConfigWrapper& config,
                                                                    std::string_view option,
                                                                    std::optional<std::string> default_text = {});
  common::Result<ItemPtr> LookupMenuitem(const std::string& name) const;
  common::Result<ItemPtr> MenuitemFrom(const std::string& type, std::string name, Scripts scripts);
  void QueueGcode(const std::string& script);
  const std::vector<std::string>* Children(const std::string& ns) const;
  const Dict& context() const { return context_; }
  Dict& menu_table() { return menu_; }
  display::MenuDisplay& display() const { return *display_; }
  int cols() const { return cols_; }
  configfile::Printer* printer() const { return printer_; }
  // Sends "menu:" + event with this manager.
  void SendEvent(const std::string& event);
  MenuContainer* Top() const { return stack_.empty() ? nullptr : stack_.back().get(); }

 private:
  MenuManager() = default;
  common::Status LoadConfig(const configfile::ConfigWrapper& config, std::string_view name, std::string_view text);
  common::Status LoadMenuitems(const configfile::ConfigWrapper& config);
  common::Result<ItemPtr> MakeItem(const std::string& type, const configfile::ConfigWrapper* config, std::string name,
                                   Scripts scripts);
  void AddMenuitem(const std::string& name, ItemPtr item);
  void UpdateContext(double eventtime);
  void StackPush(const std::shared_ptr<MenuContainer>& c);
  void StackPop(bool update);
  void Up(bool fast);
  void Down(bool fast);
  void Press(const std::string& event, double eventtime);
  // Closes the open lists that are no longer offered and rebuilds the one on top.
  void Refresh(double eventtime);
  void DispatchGcode();

  bool running_ = false;
  std::map<std::string, ItemPtr> menuitems_;
  std::vector<std::shared_ptr<MenuContainer>> stack_;
  std::map<std::string, std::vector<std::string>> children_;
  display::MenuDisplay* display_ = nullptr;
  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::shared_ptr<gcode_macro::PrinterGCodeMacro> macro_;
  std::vector<std::string> gcode_queue_;
  Dict context_;
  Dict menu_;
  ItemPtr root_;
  std::string root_name_;
  int cols_ = 0, rows_ = 0;
  int timeout_ = 0, timer_ = 0;
  bool reverse_navigation_ = false;
  reactor::TimerPtr timeout_timer_;
  // The keys and encoder that send KeyEvent.
  std::shared_ptr<MenuKeys> keys_;
};

// Text helpers shared by the items.
// Whether a keyword argument of back() or exit() is set (null and false-like values are not).
bool KeywordSet(const Dict& kwargs, std::string_view name, bool absent);
std::string MenuAsFlat(const Value& v);
std::string MenuAsFlat(std::string_view text);
std::string SliceName(std::string_view name, int index);
std::string Ljust(std::string_view text, std::size_t width);
common::Result<bool> LiteralBool(std::string_view text);
common::Result<double> LiteralFloat(std::string_view text);
std::string FloatToText(double v);

// The built-in menu, a configuration text.
std::string_view BuiltinMenuConfig();

// Lets [display] build its menu with this package.
void Register();

}  // namespace zelto::extras::menu
