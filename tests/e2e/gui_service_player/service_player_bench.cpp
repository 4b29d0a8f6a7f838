// What applying a procedure's form costs on the render thread, per layout type, while
// forms arrive 20 times a second: the real windows of the factory (`NewWindow`) in a
// toolkit root drawn into the recording backend at 60 frames a second (16.7 ms of toolkit
// time a frame). Every third frame a new form of the same layout type arrives, as the
// player gets it from the stream: decoded from its JSON, turned into a snapshot, given to
// the window (`SetSnapshot`, `UpdateProgress`), its root put into the player's content cell.
// Two forms alternate, so that every apply changes what is shown (the game's boards gain
// a shot, a value steps, a title changes).
//
// Reported per type, over 3 s (60 applies): apply_ms_median and apply_ms_max, the time of
// the apply itself; frame_ms_median and frame_ms_max, the apply together with the frame
// that follows it (layout and drawing), the figure to hold against one frame at 60 Hz
// (16.7 ms); build_ms, the first window's construction. The game's form, two full boards
// of 100 cells each, is the heaviest.
//
// No world is needed: the windows whose widgets ask modules (the temperature monitor, the
// material and nozzle selectors) ask the module farm's stand-ins, in background tasks
// that the frames only poll.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/image_utils/image.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/factory.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/services/models/models.h"
#include "sim/module_farm/farm.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::service_player {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = modules::services;

constexpr char kFarm[] = R"({"modules": {
    "hw-interaction-module": {"routes": [{"method": "GET", "path": "/heaters", "body": {"heaters": {
        "extruder tool_0": {"temperature": 205.3, "target": 210, "power": 0.4},
        "extruder tool_1": {"temperature": 24.1, "target": 0, "power": 0},
        "heater_bed": {"temperature": 60.2, "target": 60, "power": 0.2}}}}]},
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"is_playing": false}}]}}})";

// A picture as the procedures send one: a PNG of `w` x `h` in standard Base64.
std::string PictureBase64(int w, int h) {
  image_utils::NRGBA img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pix[static_cast<std::size_t>(y * img.stride + x * 4)];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) % 256);
      p[3] = 255;
    }
  }
  auto png = image_utils::EncodePNG(img);
  return png ? varnod::modules::fs_rw::EncodeBase64(std::string(png->begin(), png->end())) : std::string();
}

// A board of the game after some play: every kind of cell, the fleet placed, `shots`
// more misses in the last rows.
std::string Board(int shots) {
  std::string b(100, '.');
  const char* const pattern = "SSSS..SS.S";
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 10; ++c) b[static_cast<std::size_t>(r * 10 + c)] = (r % 2 == 0) ? pattern[c] : '.';
  }
  b[0] = b[1] = 'x';
  b[20] = b[21] = b[22] = b[23] = '#';
  b[10] = b[11] = b[12] = b[13] = b[14] = b[30] = '-';
  for (int i = 0; i < shots && 60 + i < 100; ++i) b[static_cast<std::size_t>(60 + i * 3 % 40)] = 'o';
  return b;
}

Json Buttons(std::initializer_list<std::pair<const char*, const char*>> labels_ids) {
  Json out = Json::array();
  for (const auto& [label, id] : labels_ids) out.push_back({{"label", label}, {"disabled", false}, {"id", id}});
  return out;
}

Json Form(int type, const std::string& title, const Json& buttons, const Json& widget_data, int id,
          const std::string& subtitle = "Подзаголовок страницы", const std::string& description =
              "Описание шага: что делает принтер и что нужно сделать пользователю, в несколько строк текста.") {
  return {{"buttons", buttons},
          {"layout",
           {{"type", type}, {"title", title}, {"subtitle", subtitle}, {"description", description},
            {"widget_data", widget_data}}},
          {"id", id}};
}

// The two alternating forms of layout type `type`; `n` numbers the form.
Json FormOf(int type, int n, const std::string& picture) {
  const bool odd = n % 2 == 1;
  const Json two = Buttons({{"Отменить", "cancel"}, {"Продолжить", "continue"}});
  switch (type) {
    case svc::LayoutTemperature:
      return Form(type, odd ? "Заправка материала" : "Заправка материала ", two, Json::object(), n);
    case svc::LayoutList:
      return Form(type, "Выберите сопла",
                  Buttons({{"<home>", "cancel"}, {"Только сопло 1", "tool_0"}, {"Только сопло 2", "tool_1"},
                           {"Оба сопла", "tool_all"}, {"Очиститель 1", "c0"}, {"Очиститель 2", "c1"}}),
                  {{"selected", odd ? "tool_0" : "tool_1"},
                   {"fields", Json::array({{{"title", "Сопло 1"}, {"value", "PLA"}}, {{"title", "Сопло 2"}, {"value", "PETG"}},
                                           {{"title", "Стол"}, {"value", "60 °C"}}})}},
                  n);
    case svc::LayoutDistanceEditor:
      return Form(type, "Настройка очистителя",
                  Buttons({{"Завершить", "finish"}, {"Настроить Y", "continue"}, {"-0.1", "-0.1"}, {"+0.1", "0.1"}}),
                  {{"title", "Координата X"}, {"current_adjust", odd ? 0.3 : 0.4}, {"slot", 0}}, n);
    case svc::LayoutFilamentSelector:
      return Form(type, "Профили материалов", Buttons({{"<house>", "cancel"}, {"Начать", "continue"}}),
                  {{"tools", Json::array({0, 1})}, {"speed", odd}}, n);
    case svc::LayoutToggle: {
      Json fields = Json::array();
      for (int i = 0; i < 6; ++i) fields.push_back({{"title", "Параметр " + std::to_string(i + 1)}, {"value", std::to_string(i + n)}});
      return Form(type, "Вентиляторы", Buttons({{"<home>", "cancel"}, {"Далее", "continue"}}), {{"fields", fields}}, n);
    }
    case svc::LayoutNozzleSelector:
      return Form(type, "Диаметры сопел", two, {{"tools", Json::array({0, 1})}}, n);
    case svc::LayoutParamSelector:
      return Form(type, "Нагрев сопел", Buttons({{"Отменить", "cancel"}, {"Нагреть", "continue"}}),
                  {{"fields", Json::array({{{"id", "tool_0"}, {"title", "Температура сопла 1"}, {"value", odd ? 60 : 70},
                                            {"unit", "°C"}, {"min", 0}, {"max", 350}, {"step", 10}},
                                           {{"id", "tool_1"}, {"title", "Температура сопла 2"}, {"value", 0},
                                            {"unit", "°C"}, {"min", 0}, {"max", 350}, {"step", 10}}})}},
                  n);
    case svc::LayoutBattleship:
      return Form(type, "Морской бой", Buttons({{"<home>", "cancel"}, {"Сдаться", "finish"}}),
                  {{"own", Board(n)}, {"enemy", Board(n + 7)}, {"own_tap", false}, {"enemy_tap", true},
                   {"printer", "Принтер: Цех 3"}},
                  n, "", odd ? "Ваш ход" : "Ход соперника");
    case svc::LayoutTemperatureWithImage:
      return Form(type, "Компенсация давления",
                  Buttons({{"Отменить", "cancel"}, {"Подтвердить", "continue"}, {"<<", "prev"}, {">>", "next"}}),
                  {{"image", picture}, {"title", "Угол"}, {"selected", 1 + n % 10}, {"total", 10}}, n);
    case svc::LayoutNotify:
      return Form(type, "Ошибка", Buttons({{"Отменить", "0"}, {"Повторить", "1"}, {"Продолжить", "2"}}), Json::object(), n);
    case svc::LayoutInputString:
      return Form(type, "Имя профиля", Buttons({{"Отменить", "cancel"}}),
                  {{"title", "Имя профиля"}, {"value", odd ? "PLA (1)" : "PLA (2)"}, {"prefix", "name:"}}, n);
    case svc::LayoutMeasurement:
    default:
      return Form(type, "Компенсация резонансов",
                  Buttons({{"Отменить", "cancel"}, {"Продолжить", "continue"}, {"Ввести", "input"}, {"Инструкция", "help"}}),
                  {{"image", picture}, {"title", "Высота"}, {"current_adjust", odd ? 12.5 : 13.0}, {"slot", 0},
                   {"unit", "мм"}, {"field_id", "height_x"},
                   {"instruction", {{"title", "Как измерить"}, {"subtitle", "Резонансы"}, {"description", "Текст"}}}},
                  n);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void ApplyForms(benchmark::State& state, int type) {
  common::FakeClock clock;
  clock.Advance(1000s);
  glimra::SetToolkitClock(&clock);
  auto farm = sim::module_farm::ModuleFarm::Start(Json::parse(kFarm));
  if (!farm) {
    state.SkipWithError("no module farm");
    glimra::SetToolkitClock(nullptr);
    return;
  }
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  const std::string picture =
      type == svc::LayoutTemperatureWithImage || type == svc::LayoutMeasurement ? PictureBase64(400, 300) : "";
  const theme::Theme theme = theme::CreateGTheme();
  std::vector<double> apply, frame, build;
  {
    glimra::Glimra glim;
    glimra::RecordingBackend::Options o;
    o.max_texture_size = 1024;
    o.output = {800, 480};
    glim.Context().SetBackend(glimra::RecordingBackend::Create(o));
    Callbacks callbacks;
    callbacks.OnButtonPress = [](const Button&) {};
    for (auto _ : state) {
      auto container = glimra::NewGridLayout({glimra::NewGridLayout({}, {-1}, {-1})}, {-1}, {-1});
      glim.ClearRoot();
      glim.AddElementToRoot(container);
      int n = 1;
      auto snapshot_of = [&](int k) {
        const auto form = FormOf(type, k, picture).get<svc::FullForm>();
        return SnapshotOf(form, static_cast<double>(k % 100), theme);
      };
      const auto b0 = std::chrono::steady_clock::now();
      WindowPtr window = NewWindow(static_cast<LayoutType>(type), snapshot_of(n), callbacks);
      container->Elements[0] = window->Root();
      container->RequestLayoutUpdate();
      build.push_back(Ms(b0));
      (void)glim.RunFrameAfterInput(800, 480, 1.0 / 60);
      for (int f = 1; f <= 180; ++f) {  // 3 s at 60 frames a second
        clock.Advance(std::chrono::microseconds(16667));
        const auto t0 = std::chrono::steady_clock::now();
        const bool arrives = f % 3 == 0;  // 20 forms a second
        if (arrives) {
          ++n;
          const auto form = FormOf(type, n, picture).get<svc::FullForm>();
          window->SetSnapshot(SnapshotOf(form, static_cast<double>(n % 100), theme));
          window->UpdateProgress(static_cast<double>(n % 100));
          container->Elements[0] = window->Root();
          container->RequestLayoutUpdate();
          apply.push_back(Ms(t0));
        }
        window->Update(1.0 / 60, {800, 480});
        (void)glim.RunFrameAfterInput(800, 480, 1.0 / 60);
        if (arrives) frame.push_back(Ms(t0));
        // The widgets' background tasks answer in real time.
        std::this_thread::sleep_for(1ms);
      }
      window->Free();
      glim.ClearRoot();
      (void)widgets::tasks::WaitIdle(10s);
    }
  }
  state.counters["apply_ms_median"] = Median(apply);
  state.counters["apply_ms_max"] = Max(apply);
  state.counters["frame_ms_median"] = Median(frame);
  state.counters["frame_ms_max"] = Max(frame);
  state.counters["build_ms"] = Median(build);
  (*farm)->Stop();
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  glimra::SetToolkitClock(nullptr);
}

void BM_ApplyForm(benchmark::State& state) { ApplyForms(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ApplyForm)
    ->ArgName("layout_type")
    ->DenseRange(0, 11)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::gui::screens::service_player
