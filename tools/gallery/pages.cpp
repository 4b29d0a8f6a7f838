/*
 * Builds twelve demo screens of touchscreen widgets and runs whichever one is showing. A table
 * pairs page names with builder functions; a builder takes a PageContext and returns the content,
 * the overlays above it and optional update and leave functions, whose captures keep the page's
 * state alive. Gallery ends the old page, builds the new one, puts it into the toolkit's root over
 * a background and then hands it the frames through Update. User actions and widget answers go out
 * as text lines through emit, while Command takes text lines in to switch pages or find a button.
 */
#include "tools/gallery/pages.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/renderer/quad_backend.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/dbg/dbg.h"
#include "gui/widgets/input/ip_choice.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/input/string_input.h"
#include "gui/widgets/nozzles_selector/nozzles_selector.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "gui/widgets/platform_logo/platform_logo.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"
#include "gui/widgets/progress_bar/progress_bar.h"
#include "gui/widgets/pull_down/pull_down.h"
#include "gui/widgets/screensaver/screensaver.h"
#include "gui/widgets/separators/separators.h"
#include "gui/widgets/slider/slider.h"
#include "gui/widgets/snow/snow.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/temperature/temperature.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/toggles/toggles.h"
#include "gui/widgets/windows/windows.h"
#include "tools/gallery/page.h"

namespace varnod::tools::gallery {
namespace {

namespace g = gui::glimra;
namespace w = gui::widgets;
namespace text = w::text;
namespace buttons = w::buttons;
using gui::artwork::Icon;
using gui::artwork::IconBytes;
using gui::theme::Theme;
using namespace std::chrono_literals;

constexpr g::Point2D kScreen{800, 480};

// A grid filling the screen on a colour: the frame of the simple pages.
std::shared_ptr<g::GridLayout> Screen(g::ElementList cells, std::vector<double> columns, std::vector<double> rows,
                                      gui::theme::Color background) {
  auto grid = g::NewGridLayout(std::move(cells), std::move(columns), std::move(rows));
  grid->Background = background;
  // The result becomes a root element, which has no layout around it to place it, so position and
  // size are set here.
  grid->SetPosition({0, 0});
  grid->SetSize(kScreen);
  return grid;
}

// Wraps the element and returns the wrapper, so a caller has to store the result in place of the
// original.
g::ElementPtr Padded(g::ElementPtr e, double margin = 8) { return g::NewMarginLayout({std::move(e)}, {margin}); }

// Callers that change the text later keep the returned pointer and call SetText on it; the
// ellipsis fit covers values longer than the cell.
std::shared_ptr<g::Text> Caption(const std::string& value, const Theme& th,
                                 const g::TextPreset& preset = text::List3()) {
  return text::NewText(value, preset, th.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
}

// ---- Widgets of the widget library ----

PageContent TextPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  auto list = std::make_shared<g::ScrollElement>();
  list->ScrollDeceleration = 2000;
  g::ElementList rows;
  for (const g::TextPreset* p : text::AllPresets()) {
    // Rows grow with the font but do not go below 28: a 20 px preset gives 26 and is raised to 28,
    // a 40 px preset gives 52.
    const double h = std::max(28.0, p->SizePx * 1.3);
    auto row = text::NewText(p->Name, *p, th.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
    row->SetSize({0, h});
    rows.push_back(row);
    // A separator is a list of elements and not a single one, so its parts are appended one by
    // one.
    for (const auto& s : w::separators::CreateListSeparator(th)) rows.push_back(s);
  }
  list->SetElements(rows);
  // The null cells fall on the rows of height 12 and serve as gaps; cells and row heights have to
  // stay in step, five of each.
  auto right = g::NewGridLayout(
      {text::CreateKeyValueRepresentation("Имя принтера", "Мой принтер", th), nullptr,
       text::CreateKeyValueRepresentation("Адрес", "Очень длинное значение, которое не помещается и прокручивается", th),
       nullptr, text::CreateKeyValueRepresentation("Длинная подпись ключа, которая обрезается многоточием", "42", th)},
      {-1}, {76, 12, 76, 12, 76});
  auto panel = g::NewMarginLayout({right}, {24, 16});
  panel->Background = th.White;
  auto screen = Screen({g::NewMarginLayout({list}, {8, 16}), panel}, {-1, -1}, {-1}, th.Back);
  // The page needs no frame step and no cleanup. Gallery tests both functions before calling them,
  // so null is a valid value for either.
  return {screen, {}, nullptr, nullptr};
}

PageContent ButtonsPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  // Makes click handlers: click("home") returns one that writes "click: home". The handler holds
  // its own copies of emit and the name, because it runs long after this function and its locals
  // are gone.
  auto click = [emit = ctx.emit](const std::string& name) {
    return [emit, name](g::Button&) { emit("click: " + name); };
  };
  g::ElementList keys = {
      buttons::CreatePrimaryButton("Основная", th, click("primary")),
      buttons::CreatePrimaryDisabled("Недоступна", th, click("primary disabled")),
      buttons::CreatePrimaryIconButton(IconBytes(Icon::Home), 10, th, click("home")),
      buttons::CreateOptionButton("Опция", th, click("option")),
      buttons::CreateDarkDefaultSmallButton("-10", th, click("step")),
      buttons::CreateKeyboardButton("7", th, click("key 7")),
      buttons::CreateKeyboardSpecialButton("-", th, click("key sign")),
      buttons::CreateKeyboardEraserButton(IconBytes(Icon::Erase), th, click("key erase")),
      buttons::CreateStringKeyboardButton("ж", th, click("letter")),
      buttons::CreateStringSpecialButton("ABC", th, click("layout")),
      buttons::CreateTimeCalculationButton("42%", th),
      buttons::CreateDashboardLongColored("Цветная", th.Accent, th, click("dashboard coloured")),
  };
  // The loop variable is a reference, so the wrapper replaces the bare button inside the list that
  // the grid is built from.
  for (auto& c : keys) c = Padded(c, 6);
  g::ElementList rows = {
      buttons::CreateSelectorButton("Выбор из списка", IconBytes(Icon::Globe), th, click("selector"), false),
      buttons::CreateDefaultInput("Параметр", "200", "мм/с", th, click("input row")),
      buttons::CreateFlatListButton("Строка списка", th, click("flat row")),
      buttons::CreateDashboardLong("Длинная", th, click("dashboard long")),
  };
  for (auto& c : rows) c = Padded(c, 6);
  // The twelve keys fill a grid of four columns by three rows and the four rows a grid of two by
  // two; another button needs a larger grid.
  auto left = g::NewGridLayout({g::NewGridLayout(keys, {-1, -1, -1, -1}, {-1, -1, -1}),
                                g::NewGridLayout(rows, {-1, -1}, {-1, -1})},
                               {-1}, {-3, -2});
  auto big = Padded(buttons::CreateDashboardBig("Настройки", IconBytes(Icon::Settings), th, click("dashboard big")), 6);
  auto screen = Screen({g::NewMarginLayout({left}, {12, 6, 36, 12}), g::NewMarginLayout({big}, {12, 12, 36, 0})},
                       {-4, -1}, {-1}, th.Back);
  return {screen, {}, nullptr, nullptr};
}

PageContent WindowPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  g::ElementList items = {buttons::CreatePrimaryIconButton(IconBytes(Icon::Back), 10, th,
                                                           [emit = ctx.emit](g::Button&) { emit("click: back"); })};
  // The loop number is captured by value, so each handler reports its own item; a reference would
  // point to a variable that ends with the loop.
  for (int i = 1; i <= 12; ++i) {
    items.push_back(buttons::CreateSelectorButton(common::Sprintf("Пункт %d", i), {}, th,
                                                  [emit = ctx.emit, i](g::Button&) {
                                                    emit(common::Sprintf("click: item %d", i));
                                                  },
                                                  false));
  }
  auto right = g::NewGridLayout({Caption("Выбрано", th, text::SubscrInputTextName()),
                                 Caption("Пункт 1", th, text::InputTextValue()), nullptr,
                                 Caption("Описание", th, text::SubscrInputTextName()),
                                 Caption("Окно со списком слева и панелью справа", th, text::List2())},
                                {-1}, {20, 36, 16, 20, 36});
  auto window = w::windows::CreateListWindow("Окно списка", items, right, nullptr).window;
  window->SetPosition({0, 0});
  window->SetSize(kScreen);
  return {window, {}, nullptr, nullptr};
}

// The switch, the slider driving both progress bars, the logos and the touch marker.
PageContent ControlsPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  // The label is created before the switch because the switch's handler captures it to rewrite its
  // text.
  auto state = Caption("Выключено", th);
  auto sw = w::toggles::CreateBigSwitch(false, th, [state, emit = ctx.emit](bool on) -> common::Status {
    state->SetText(on ? "Включено" : "Выключено");
    emit(common::Sprintf("switch: %t", on));
    return common::Ok();
  });
  auto linear = w::progressbar::NewLinearProgressBar(th);
  auto task = std::make_shared<w::progressbar::TaskProgress>();
  auto task_root = task->Create(th);
  auto ring_label = Caption("30%", th, text::List2());
  // Caption aligns to the left; this label goes inside the ring and is centred instead.
  ring_label->Horizontal = g::AlignCenter;
  // The ring gets a shared copy of the theme, so its lifetime does not hang on the context passed
  // to this function.
  auto ring = w::progressbar::NewCircleProgressBar(std::make_shared<const Theme>(th), 0.3, 10, ring_label);
  auto value = Caption("30%", th);
  auto bar = std::make_shared<g::Button>();
  bar->Color_ = th.Counter;
  bar->CornerRadius = 4;
  auto handle = std::make_shared<g::Button>();
  handle->Color_ = th.Accent;
  handle->CornerRadius = 12;
  // The bars take percent, the ring a fraction.
  auto apply = [=](double v) {
    // Adding a half before the cast rounds to the nearest whole percent: 0.426 becomes 43.1 and
    // then 43. The two captions show this number, while the bars get the unrounded 42.6.
    const int percent = static_cast<int>(v * 100 + 0.5);
    value->SetText(common::Sprintf("%d%%", percent));
    ring_label->SetText(common::Sprintf("%d%%", percent));
    linear->SetProgress(v * 100);
    task->SetProgress(v * 100);
    ring->Update(v, 10);
  };
  // Both handlers run apply, so the displays follow the slider either way, but only the second one
  // writes a line to the output.
  auto slider = w::slider::New(
      bar, handle, apply, [apply, emit = ctx.emit](double v) {
        apply(v);
        emit(common::Sprintf("slider: %.2f", v));
      });
  // The starting values are set by hand and have to agree: the slider and the ring take 0.3, the
  // bars take 30 and the captions were created with "30%".
  slider->SetValue(0.3);
  linear->SetProgress(30);
  task->SetProgress(30);

  auto logos = g::NewGridLayout({w::platform_logo::CreatePlatformLogo(11), w::platform_logo::CreatePlatformLogo(13),
                                 w::platform_logo::CreateUnknownPlatformLogo(), w::platform_logo::CreatePritnerLabel(11),
                                 w::platform_logo::CreatePritnerLabel(14), w::platform_logo::CreatePritnerLabel(13)},
                                {-1, -1, -1}, {-3, -1});
  // Seven cells match seven row heights: switch row, gap, slider, its value, linear bar, gap and
  // logos. Inserting a cell without its height would shift the ones after it.
  auto left = g::NewGridLayout({g::NewGridLayout({sw, nullptr, state}, {180, 16, -1}, {-1}), nullptr, slider, value,
                                linear, nullptr, logos},
                               {-1}, {72, 24, 40, 28, 10, 24, -1});
  auto middle = g::NewGridLayout({nullptr, task_root, nullptr}, {-1, 20, -1}, {-1});
  auto screen = Screen({g::NewMarginLayout({left}, {32, 24}), g::NewMarginLayout({middle}, {32, 0}),
                        g::NewMarginLayout({ring}, {120, 24})},
                       {-3, 80, -2}, {-1}, th.Back);
  auto marker = w::dbg::NewTouchDebug();
  marker->SetPosition({0, 0});
  marker->SetSize(kScreen);
  // The touch marker's 20000 is the highest order used here, above the pager at 9000 and the
  // notifications at 9999, so it stays visible over both.
  return {screen, {g::WithZ(marker, 20000)}, nullptr, nullptr};
}

PageContent NotificationsPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  auto* notif = ctx.notifications;
  // Returns a click handler that owns copies of the title, labels and flag. A press builds a new
  // notification with a channel of its own, so answers to several queued notifications cannot be
  // mixed up.
  auto ask = [notif, emit = ctx.emit](const std::string& name, std::vector<std::string> labels, bool from_task) {
    return [=](g::Button&) {
      gui::notifications::Notification n;
      n.Title = name;
      n.Subtitle = "Уведомление";
      n.Description = "Уведомления встают в очередь и показываются по одному поверх экрана.";
      n.Buttons = labels;
      n.PressedCallbackChan = std::make_shared<common::Channel<int>>(1);
      // The answer comes on a channel; a task of its own waits for it.
      w::tasks::Start("gallery_answer", [emit, name, ch = n.PressedCallbackChan] {
        // An empty result from the channel writes nothing; a pressed button gives a line such as
        // "notify: two 1". The emit call is made from this task and not from the click handler, so
        // emit has to accept calls from there.
        if (auto pressed = ch->Recv()) emit(common::Sprintf("notify: %s %d", name, *pressed));
      });
      // The same notification is queued either from a separate task or straight from the click
      // handler, which exercises both ways into the manager. The task holds its own copy of the
      // notification, and in both cases the waiting task was started first.
      if (from_task) {
        w::tasks::Start("gallery_notify", [notif, n] { notif->QueueNotify(n); });
      } else {
        notif->QueueNotify(n);
      }
    };
  };
  g::ElementList cells = {
      buttons::CreatePrimaryButton("Одна кнопка", th, ask("one", {"Понятно"}, false)),
      buttons::CreatePrimaryButton("Две кнопки", th, ask("two", {"Отмена", "Да"}, false)),
      buttons::CreatePrimaryButton("Три кнопки", th, ask("three", {"Нет", "Позже", "Да"}, false)),
      buttons::CreatePrimaryButton("Из потока", th, ask("task", {"Закрыть"}, true)),
  };
  for (auto& c : cells) c = Padded(c, 12);
  auto grid = g::NewGridLayout(cells, {-1, -1}, {80, 80});
  auto screen = Screen({g::NewMarginLayout({grid}, {120, 120})}, {-1}, {-1}, th.Back);
  return {screen, {}, nullptr, nullptr};
}

// Buttons that open each modal editor; what the editor gives is shown and written out.
PageContent EditorsPage(const PageContext& ctx) {
  struct Editors {
    w::input::InputNumeric<std::int32_t> whole;
    w::input::InputNumeric<double> real;
    w::input::InputString text;
    w::input::InputIP ip;
    w::input::InputChoice choice;
    w::partition_selector::PartitionSelector usb;
  };
  // The button handlers and the update function share the editors through this pointer. The finish
  // callbacks below capture only report, not the editors; capturing this pointer there would make
  // the editors own themselves and they would not be freed.
  auto e = std::make_shared<Editors>();
  const Theme& th = ctx.theme;
  auto result = Caption("", th, text::List2());
  auto report = [result, emit = ctx.emit](const std::string& kind, const std::string& value) {
    result->SetText(kind + ": " + value);
    emit("input: " + kind + " " + value);
  };
  e->whole.OnInputFinishCallback([report](std::int32_t v) { report("int", std::to_string(v)); });
  // Reals go through the input widgets' own formatter, since std::to_string would print six
  // decimals, 0.100000 for 0.1.
  e->real.OnInputFinishCallback([report](double v) { report("real", w::input::formatValue(v)); });
  e->text.OnInputFinishCallback([report](const std::string& v) { report("text", v); });
  e->ip.OnInputFinishCallback([report](const std::string& v) { report("ip", v); });
  const std::vector<std::string> options = {"Медленно", "Стандарт", "Черновик"};
  // The editor answers with an index, which is checked before use: 1 reports the second option,
  // while -1 or 3 is outside the three options and reports "-".
  e->choice.OnInputFinishCallback([report, options](int i) {
    report("choice", i >= 0 && i < static_cast<int>(options.size()) ? options[static_cast<std::size_t>(i)] : "-");
  });
  e->usb.OnPartitionSelectedCallback([report](const std::string& mountpoint) { report("usb", mountpoint); });
  // Adapts a function without arguments to the click signature, so the cells below need only state
  // their request.
  auto open = [](std::function<void()> fn) { return [fn](g::Button&) { fn(); }; };
  g::ElementList cells = {
      buttons::CreateDefaultInput("Целое число", "от 0 до 300", "btn", th,
                                  open([e] { e->whole.Request("Температура", "°C", 200, 0, 300, 5); })),
      buttons::CreateDefaultInput("Дробное число", "шаг 0.1", "btn", th,
                                  open([e] { e->real.Request("Смещение", "мм", 0.0, -2.0, 2.0, 0.1); })),
      buttons::CreateDefaultInput("Текст", "клавиатура", "btn", th,
                                  open([e] { e->text.Request("Имя принтера", "Принтер", false); })),
      buttons::CreateDefaultInput("IP-адрес", "192.168.1.20", "btn", th,
                                  open([e] { e->ip.Request("Адрес", "192.168.1.20"); })),
      buttons::CreateDefaultInput("Выбор", "из списка", "choice", th,
                                  open([e, options] { e->choice.Request("Скоростной режим", 1, options); })),
      buttons::CreateDefaultInput("USB-накопитель", "раздел", "btn", th,
                                  open([e] { e->usb.Request("Выберите раздел"); })),
  };
  g::ElementList rows;
  for (auto& c : cells) {
    rows.push_back(c);
    for (const auto& s : w::separators::CreateListSeparator(th)) rows.push_back(s);
  }
  // The last answer is shown as the final row of the list; report rewrites this same element.
  rows.push_back(g::NewMarginLayout({result}, {16, 24}));
  auto list = std::make_shared<g::ScrollElement>();
  list->SetElements(rows);
  auto screen = Screen({g::NewMarginLayout({list}, {16, 120, 32, 120})}, {-1}, {-1}, th.White);
  auto update = [e, glim = ctx.glim, th](double dt, g::Point2D size, const g::ElementList& roots) {
    // An editor added to the struct has to be listed here too, or its Request would not be served
    // by the loop below.
    w::input::Input* all[] = {&e->whole, &e->real, &e->text, &e->ip, &e->choice, &e->usb};
    // The editors are served on each frame whether or not one is open. Serve also gets the root
    // elements, where an open editor takes the place of the page's content.
    for (auto* editor : all) w::input::Serve(*editor, dt, size, roots, glim, th);
  };
  return {screen, {}, update, nullptr};
}

// The pull-down dashboard over a page that holds a clickable temperature monitor.
PageContent DashboardPage(const PageContext& ctx) {
  struct Parts {
    w::pull_down::PullDown panel;
    std::shared_ptr<w::temperature::TemperatureMonitor> monitor = std::make_shared<w::temperature::TemperatureMonitor>();
    std::string state;
  };
  auto p = std::make_shared<Parts>();
  const Theme& th = ctx.theme;
  // The size matches the place the monitor gets in the grid below: the 800 wide screen less a
  // margin of 120 on both sides is 560, and its row is 300 high.
  p->monitor->Create({560, 300});
  p->monitor->SetViewType(1);
  auto title = Caption("Температуры (нажмите, чтобы увидеть профили)", th, text::List2());
  auto screen = Screen({nullptr, g::NewMarginLayout({title}, {0, 120}), g::NewMarginLayout({p->monitor}, {0, 120}),
                        nullptr},
                       {-1}, {72, 40, 300, -1}, th.Back);
  auto emit = ctx.emit;
  auto menu = p->panel.CreatePullDown(
      th, kScreen, [emit](int index, std::any) { emit(common::Sprintf("screen: %d", index)); }, ctx.notifications,
      ctx.glim);
  menu->SetPosition({0, 0});
  menu->SetSize({800, 56});  // the strip across the top of the screen is the pulley
  p->panel.SetActive(true);
  auto update = [p, emit](double dt, g::Point2D size, const g::ElementList& roots) {
    p->panel.Update(dt, size, roots);
    p->monitor->Update(dt, size);
    const auto& menu = p->panel.Menu();
    // Open means fully open and at rest; a menu that is still moving or only partly pulled down
    // counts as closed.
    const bool open = menu && menu->LastState() == g::ClampOpen && !menu->Animating();
    const std::string state = open ? "open" : "closed";
    // Writes a line only when the state changes. The stored state starts as an empty string, which
    // is neither "open" nor "closed", so the first frame reports the starting state as well.
    if (state != p->state) {
      p->state = state;
      emit("pulldown: " + state);
    }
  };
  // Gallery calls this before it drops the page, while the panel and the monitor still exist.
  auto leave = [p] {
    p->panel.Close();
    p->monitor->Free();
  };
  return {screen, {g::WithZ(menu, 100)}, update, leave};
}

// The screensaver's card as it looks, and the screensaver itself after a second alone.
PageContent ScreensaverPage(const PageContext& ctx) {
  struct Parts {
    w::screensaver::ScreenSaverWidget card;
    w::screensaver::ScreenSaverOverlay overlay;
  };
  auto p = std::make_shared<Parts>();
  const Theme& th = ctx.theme;
  w::screensaver::ScreensaverData data;
  data.Progress = 0.42;
  data.IsPrinting = true;
  data.PrintStatus = "Печать ";
  data.TaskName = "Корпус.gcode";
  data.PrinterNetName = "printer-01";
  data.PrinterType = 11;
  data.TimeRemaining = "1 ч. 20 м.";
  auto card = p->card.Create(std::make_shared<Theme>(th));
  // The card and the overlay are separate widgets, and both are given the same data so that they
  // show the same job.
  p->card.SetData(data);
  auto overlay_root = p->overlay.Create(kScreen);
  auto activity = p->overlay.CreateActivityLayer(kScreen);
  p->overlay.SetData(data);
  auto start = buttons::CreatePrimaryButton("Заставка через 1 с", th, [p, emit = ctx.emit](g::Button&) {
    // Pressing the button arms the overlay with a delay of one second; until then this page has
    // not enabled it.
    p->overlay.Configure(true, 1s);
    emit("screensaver: armed");
  });
  auto screen = Screen({g::NewCenterLayout({card}), g::NewMarginLayout({start}, {0, 220}), nullptr}, {-1},
                       {-1, 72, 40}, gui::theme::Color{0, 0, 0, 255});
  // The last seen state sits behind a shared pointer because the lambda's captured values are
  // constant inside its body, and because copies of the function then share one flag.
  auto update = [p, emit = ctx.emit, active = std::make_shared<bool>(false)](double dt, g::Point2D size,
                                                                              const g::ElementList& roots) {
    p->card.Update(dt, size, roots);
    p->overlay.Update(dt, size, roots);
    // Asked after the overlay's own update, so a change made in this frame is reported in this
    // frame.
    if (p->overlay.IsActive() != *active) {
      *active = p->overlay.IsActive();
      emit(*active ? "screensaver: on" : "screensaver: off");
      // Once dismissed, the overlay is switched off again, so it does not come back until the
      // button arms it anew.
      if (!*active) p->overlay.Configure(false, 1s);
    }
  };
  // The activity layer lies one step above the overlay, and both lie above the notifications at
  // 9999 and the pager at 9000, so the screensaver covers the whole gallery.
  return {screen, {g::WithZ(overlay_root, 10000), g::WithZ(activity, 10001)}, update, nullptr};
}

PageContent NozzlesPage(const PageContext& ctx) {
  auto selector = std::make_shared<w::nozzles_selector::NozzlesSelector>(
      ctx.theme, w::nozzles_selector::Callbacks{[emit = ctx.emit](const w::tool_selector::FormButton& b) {
        emit("button: " + b.id);
      }});
  selector->SetTitle("Диаметр сопел");
  selector->SetDescription("Выберите установленные сопла");
  selector->SetButtons({{"<home>", false, "home"}, {"Готово", false, "done"}});
  auto root = selector->Root();
  root->SetPosition({0, 0});
  root->SetSize(kScreen);
  auto update = [selector](double dt, g::Point2D size, const g::ElementList&) { selector->Update(dt, size); };
  // The selector's own root serves as the page content. Both functions hold the selector, which
  // keeps it alive for as long as the page is, and leave frees its resources first.
  return {root, {}, update, [selector] { selector->Free(); }};
}

// Flakes settle on the buttons of the page and the excavator clears them away.
PageContent SnowPage(const PageContext& ctx) {
  const Theme& th = ctx.theme;
  // Kept as buttons and not as plain elements because the snow overlay asks for buttons. The same
  // objects go into the grid, so the overlay works with the ones on the screen.
  std::vector<std::shared_ptr<g::Button>> targets = {
      buttons::CreatePrimaryButton("Печать", th, [emit = ctx.emit](g::Button&) { emit("click: snow print"); }),
      buttons::CreateOptionButton("Настройки", th, [emit = ctx.emit](g::Button&) { emit("click: snow settings"); }),
      buttons::CreatePrimaryButton("Сервис", th, [emit = ctx.emit](g::Button&) { emit("click: snow service"); })};
  auto grid = g::NewGridLayout({targets[0], nullptr, targets[1], nullptr, targets[2]}, {-1, 24, -1, 24, -1}, {72});
  auto screen = Screen({nullptr, g::NewMarginLayout({grid}, {0, 64}), nullptr}, {-1}, {-1, 72, -1}, th.Back);
  auto snow = std::make_shared<w::snow::SnowOverlay>(kScreen, [targets] { return targets; });
  snow->SetPosition({0, 0});
  snow->SetSize(kScreen);
  snow->SetEnabled(true);
  auto update = [snow](double dt, g::Point2D size, const g::ElementList&) { snow->Update(dt, size); };
  // Snow is turned off when the page ends. Its order of 50 puts it above the content but below the
  // pager, which stays clear of flakes.
  return {screen, {g::WithZ(snow, 50)}, update, [snow] { snow->SetEnabled(false); }};
}

// The job preview's selector: both kinds, the print-time estimate, speeds edited on the
// numeric keypad.
PageContent ProfilesPage(const PageContext& ctx) {
  namespace ps = w::profiles_selector;
  struct Parts {
    std::unique_ptr<ps::ServicePlayerProfilesSelector> selector;
    w::input::InputNumeric<std::int32_t> editor;
    // The value -1 stands for nothing reported yet, so the first update writes the selector's mode
    // if that is not -1 itself.
    int mode = -1;
  };
  auto p = std::make_shared<Parts>();
  // The callbacks are stored in the selector, which Parts owns. A strong pointer in them would
  // close a circle of ownership and Parts would not be freed.
  std::weak_ptr<Parts> weak = p;
  ps::Callbacks cb;
  cb.OnButtonPress = [emit = ctx.emit](const w::tool_selector::FormButton& b) { emit("button: " + b.id); };
  cb.OnRequestIntInput = [weak](const ps::IntInputRequest& r) {
    auto parts = weak.lock();
    if (!parts) return;
    // One editor serves all the selector's number fields, so the finish callback is replaced
    // before each request; otherwise the answer would go to the field that asked before.
    parts->editor.OnInputFinishCallback(r.OnFinish);
    parts->editor.Request(r.Title, r.Unit, r.StartValue, r.LowerBound, r.UpperBound, r.Step);
  };
  p->selector = std::make_unique<ps::ServicePlayerProfilesSelector>(ctx.theme, cb, true, true, "/jobs/demo.gcode");
  p->selector->SetButtons({{"<home>", false, "home"}, {"Начать печать", false, "start"}});
  p->selector->SetDescription("Выберите профили материалов и скоростные режимы");
  p->selector->SetTools({0, 1});
  ps::GCodeMetadata meta;
  meta.Provider = "Meridan";
  meta.Checksum = "demo";
  ps::MeridanMetadata m;
  m.ToolStatistics = {{0, 120, 30, 4}, {1, 80, 10, 4}};
  m.PresetPrintTimes = {{0, 0, 5400}, {0, 1, 3600}, {0, 3, 2700}, {1, 0, 1800}, {1, 1, 1200}, {1, 3, 900}};
  meta.Meridan = m;
  p->selector->SetMetadata(meta);
  auto root = p->selector->Root();
  root->SetPosition({0, 0});
  root->SetSize(kScreen);
  auto update = [p, glim = ctx.glim, th = ctx.theme, emit = ctx.emit](double dt, g::Point2D size,
                                                                      const g::ElementList& roots) {
    p->selector->Update(dt, size);
    // The keypad belongs to this page and not to the selector, so it needs serving in addition to
    // the selector's own update.
    w::input::Serve(p->editor, dt, size, roots, glim, th);
    if (p->selector->Mode() != p->mode) {
      p->mode = p->selector->Mode();
      emit(common::Sprintf("profiles: mode %d", p->mode));
    }
  };
  return {root, {}, update, [p] { p->selector->Free(); }};
}

PageContent ToolkitPage(const PageContext& ctx) {
  Page page = BuildPage(ctx.theme, [emit = ctx.emit](const std::string& name) { emit("click: " + name); });
  PageContent out;
  // The first root becomes the content and the rest become overlays in the same order. at() throws
  // on an empty list, so the next line can rely on there being a first element to skip.
  out.content = page.roots.at(0);
  out.overlays.assign(page.roots.begin() + 1, page.roots.end());
  return out;
}

// ---- Looking up what is on the screen ----

void CollectTexts(const g::ElementPtr& e, std::vector<std::string>& out, int depth) {
  // Null elements are normal, as grids use them for empty cells. The depth limit ends the walk on
  // a very deep tree or one that loops back on itself.
  if (!e || depth > 64) return;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out, depth + 1);
}

// Walks the tree from parent to child and overwrites the result at each match. A button inside
// another matching button is visited later and so wins; among siblings the last match wins.
void FindIn(const g::ElementPtr& e, const std::string& text, std::shared_ptr<g::Button>& found, int depth) {
  if (!e || depth > 64) return;
  if (auto b = std::dynamic_pointer_cast<g::Button>(e)) {
    std::vector<std::string> texts;
    // Only the button's own content is read here, through a fresh walk starting at depth 0; the
    // text has to match one element in full, not just a part of it.
    CollectTexts(b->Element_, texts, 0);
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) found = b;
  }
  for (const auto& c : e->GetChildren()) FindIn(c, text, found, depth + 1);
}

}  // namespace

const std::vector<PageSpec>& Pages() {
  // Built once, on the first call, and kept until the program ends, so references to the list and
  // its entries stay valid. Step follows this order, so moving an entry changes what the pager
  // shows next.
  static const std::vector<PageSpec> pages = {
      {"toolkit", ToolkitPage},        {"text", TextPage},
      {"buttons", ButtonsPage},        {"window", WindowPage},
      {"controls", ControlsPage},      {"notifications", NotificationsPage},
      {"editors", EditorsPage},        {"dashboard", DashboardPage},
      {"screensaver", ScreensaverPage}, {"nozzles", NozzlesPage},
      {"snow", SnowPage},              {"profiles", ProfilesPage},
  };
  return pages;
}

std::shared_ptr<g::Button> FindButton(const g::ElementList& roots, const std::string& text) {
  // Roots are tried from last to first and the search stops at the first one with a match, so a
  // button in an overlay hides one with the same text in the page below.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    std::shared_ptr<g::Button> found;
    FindIn(*it, text, found, 0);
    if (found) return found;
  }
  return nullptr;
}

// ---- The gallery ----

namespace {

std::shared_ptr<g::Button> PagerButton(const std::string& label, const Theme& th, std::function<void()> fn) {
  auto b = std::make_shared<g::Button>();
  b->Color_ = th.Dark;
  b->CornerRadius = 6;
  b->Element_ = text::NewText(label, text::List3(), th.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  b->OnClickEvent = [fn = std::move(fn)](g::Button&) { fn(); };
  return b;
}

}  // namespace

Gallery::Gallery(g::Glimra& root, PageContext ctx) : root_(root), ctx_(std::move(ctx)) {
  // Replaces whatever pointer the caller put into the context, so the pages work with the same
  // toolkit that the gallery adds them to.
  ctx_.glim = &root_;
}

// Ends the current page while the root and the context still exist. The toolkit is held by
// reference and therefore has to outlive the gallery.
Gallery::~Gallery() { Leave(); }

void Gallery::Leave() {
  // The order matters: the page's background work ends first, while its elements still exist, then
  // the page's references go and at last the root is emptied. Calling this twice does no harm,
  // because the page is empty after the first call and has no leave function left.
  if (page_.leave) page_.leave();
  page_ = {};
  root_.ClearRoot();
}

bool Gallery::Show(const std::string& name) {
  const auto& pages = Pages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (name == pages[i].name) {
      // Naming the page that is already showing rebuilds it, which puts it back into its starting
      // state.
      show(i);
      return true;
    }
  }
  return false;
}

void Gallery::Step(int by) {
  const auto n = static_cast<int>(Pages().size());
  // Wraps at both ends. With 12 pages, one step back from 0 gives -1, and -1 % 12 is still -1 in
  // C++, so adding 12 and taking the remainder again gives 11; one step on from 11 gives 0. The
  // index is made signed first, as an unsigned one could not go below zero.
  show(static_cast<std::size_t>(((static_cast<int>(index_) + by) % n + n) % n));
}

void Gallery::show(std::size_t index) {
  // The old page goes before the new one is built, so the two do not run side by side.
  Leave();
  index_ = index;
  const PageSpec& spec = Pages()[index];
  current_ = spec.name;
  page_ = spec.build(ctx_);
  auto background = std::make_shared<g::CenterLayout>();
  background->Size = kScreen;
  background->Background = ctx_.theme.Darkness;
  // The background has to come first and the content second, since the modal editors replace the
  // second root element.
  g::ElementList roots = {background, page_.content};
  roots.insert(roots.end(), page_.overlays.begin(), page_.overlays.end());
  // A tap switches at the next frame: the tree it was delivered through stays intact.
  auto prev = PagerButton("<", ctx_.theme, [this] { pendingStep_ = -1; });
  auto next = PagerButton(">", ctx_.theme, [this] { pendingStep_ = 1; });
  auto pager = g::NewGridLayout({prev, nullptr, next}, {56, 8, 56}, {24});
  // Puts the pager on the bottom edge: 456 plus its height of 24 is 480, the height of the screen.
  // Its columns of 56, 8 and 56 add up to the width of 120.
  pager->SetPosition({300, 456});
  pager->SetSize({120, 24});
  // The pager lies above the snow at 50 and the pull-down menu at 100, so both leave it reachable,
  // but below the notifications at 9999.
  roots.push_back(g::WithZ(pager, 9000));
  if (ctx_.notifications) {
    // Leave has emptied the root, so the layer is created anew for each page, although the manager
    // stays the same.
    notificationsLayer_ = ctx_.notifications->Create(kScreen, ctx_.theme, &root_);
    roots.push_back(g::WithZ(notificationsLayer_, 9999));
  }
  root_.AddElementsToRoot(roots);
  ctx_.emit("page: " + current_);
}

void Gallery::Update(double dt, g::Point2D screen) {
  // The step is copied and cleared before it is taken, so one tap moves one page. Taps set the
  // value and do not add to it, so several within one frame still move by a single page.
  if (pendingStep_ != 0) {
    const int by = pendingStep_;
    pendingStep_ = 0;
    Step(by);
  }
  // Runs after a page switch, so the new page gets its first update in the same frame and sees its
  // own root elements.
  if (page_.update) page_.update(dt, screen, root_.Elements);
  if (ctx_.notifications) ctx_.notifications->Update(dt, screen, root_.Elements);
}

void Gallery::Command(const std::string& line) {
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  // The rest is used as it stands: "page snow" asks for "snow". An unknown name leaves the current
  // page showing.
  if (line.rfind("page ", 0) == 0) {
    if (!Show(line.substr(5))) ctx_.emit("page: unknown " + line.substr(5));
    return;
  }
  if (line.rfind("where ", 0) == 0) {
    const std::string text = line.substr(6);
    auto b = FindButton(root_.Elements, text);
    if (!b) {
      ctx_.emit("at: " + text + " none");
      return;
    }
    // Position and size are cut to whole numbers by the casts, so 12.7 is written as 12.
    const auto p = b->GetPosition();
    const auto s = b->GetSize();
    ctx_.emit(common::Sprintf("at: %s %d %d %d %d", text, static_cast<int>(p.X), static_cast<int>(p.Y),
                              static_cast<int>(s.X), static_cast<int>(s.Y)));
    return;
  }
  if (line == "redraw check") {
    // What the backend's whole-frame check (DRAV_GL_CHECK_REDRAW=1) found so far; the
    // frames before this command have all been compared.
    const auto* quads = dynamic_cast<const g::QuadBackend*>(root_.Context().GetBackend());
    if (quads == nullptr) {
      ctx_.emit("redraw check: no backend");
      return;
    }
    const g::WholeFrameCheck& c = quads->WholeFrameChecks();
    // The last part is empty when no difference was recorded; otherwise it is "; " followed by the
    // description of the first one.
    ctx_.emit(common::Sprintf("redraw check: %d compared, %d differ%s", c.framesCompared, c.framesDiffering,
                              c.firstDifference.empty() ? std::string() : "; " + c.firstDifference));
    return;
  }
  // The branches above return, so only a line that none of them recognised gets here.
  ctx_.emit("command: unknown " + line);
}

}  // namespace varnod::tools::gallery
