#include "server/modules/services/module/game/battleship.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/game/task_bounds.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::battleship {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";
constexpr char kRandom[] = "random";
constexpr char kClear[] = "clear";
constexpr char kOpponentInput[] = "input_field:opponent:";
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kShotPoll = std::chrono::milliseconds(10);
constexpr auto kSyncPeriod = std::chrono::seconds(2);
// The plot's line on the form once the heaters were given back.
constexpr char kHeatReleased[] = "нагрев отключён";
// A cell off the board: Fire with it only fires an unanswered shot again.
constexpr Cell kNoCell{-1, -1};

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool IsIPAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// "own:3:4" or "enemy:9:0": the board and the cell; null for anything else.
std::optional<std::pair<std::string, Cell>> ParseTap(const std::string& id) {
  const auto first = id.find(':');
  if (first == std::string::npos) return std::nullopt;
  const std::string board = id.substr(0, first);
  if (board != "own" && board != "enemy") return std::nullopt;
  const std::string rest = id.substr(first + 1);
  // One digit each: the cells are 0..9.
  if (rest.size() != 3 || rest[1] != ':' || rest[0] < '0' || rest[0] > '9' || rest[2] < '0' || rest[2] > '9') {
    return std::nullopt;
  }
  return std::pair{board, Cell{rest[0] - '0', rest[2] - '0'}};
}

struct PhaseTexts {
  const char* title;
  const char* description;  // null: "Соперник: " + who
};

PhaseTexts TextsOf(int phase) {
  switch (phase) {
    case kPhaseSetup: return {"Расставьте корабли", "1×4, 2×3, 3×2, 4×1, без касаний"};
    case kPhaseReady: return {"Ждём соперника", nullptr};
    case kPhaseOwnTurn: return {"Ваш ход", "Стреляйте по полю соперника справа"};
    case kPhaseTheirTurn: return {"Ход соперника", nullptr};
    case kPhaseWon: return {"Победа!", "Все корабли соперника потоплены"};
    case kPhaseLost: return {"Поражение", "Все ваши корабли потоплены"};
    default: return {"Соперник вышел", "Игра окончена"};
  }
}

// Calls the peer on a task of its own while the loop keeps watching the player's
// answers (those from change id `since` on), so a "cancel" pressed while the peer is
// slow to answer ends the call at once instead of after it. True when the player
// cancelled; other answers that come meanwhile are dropped, one call being under way.
bool CallOrCancel(ServiceUiTracker& tracker, Game& game, const std::function<void()>& call, std::int64_t since) {
  common::Signal done;
  std::thread task = StartBoundedTask("battleship-call", [&] {
    try {
      call();
    } catch (const std::exception& e) {
      SERVER_LOGF("[BATTLESHIP] call to the peer failed: %s", e.what());
    }
    done.Fire();
  });
  bool cancelled = false;
  while (!done.WaitFor(kShotPoll)) {
    // A call that had not begun when the first cancel went out is ended by the next.
    if (!cancelled) {
      const auto answer = tracker.PollUserInputSince(since);
      cancelled = answer && answer->id == kCancel;
    }
    if (cancelled) game.CancelCalls();
  }
  task.join();
  return cancelled;
}

}  // namespace

std::optional<std::string> ShownIPv4(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  } else {
    return std::nullopt;
  }
  if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text);
}

std::vector<std::string> OwnIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (auto shown = ShownIPv4(i->ifa_addr)) out.push_back(std::move(*shown));
  }
  freeifaddrs(list);
  return out;
}

void Battleship::Start(services_base::Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto opponent = askOpponent(*tracker);
  if (!opponent) return;
  last_opponent_ = *opponent;

  Game game(*opponent, options_.game);
  if (auto listened = game.Listen(); !listened) {
    const std::string text = "Морской бой: не удалось открыть порт для соперника: " + listened.error().Message();
    modframe::LogLine(text);
    throw common::Panic(text);
  }
  std::unique_ptr<Plotter> plotter = options_.plotter(lib, game.Marks());
  bool plotter_stopped = false;
  const auto stop_plotter = [&] {
    if (plotter_stopped) return;
    plotter_stopped = true;
    plotter->Stop();
  };
  // A game that has ended, or whose peer is gone, draws nothing more: the nozzle and
  // the bed the plot heated go off then, not only when the player leaves the page.
  const auto release = [&] {
    stop_plotter();
    commands::CancelHeatup({}, lib);
  };

  const auto labels = run_.Labels();
  // The play loop ends by the player's "cancel" or "finish"; the closing steps follow
  // however it ends, since the plot heats the nozzle and the bed.
  auto close = [&] {
    tracker->SetFullForm(fixed_layouts::BattleshipEnd(), {{labels.CancelButtonLabel, true, kCancel}});
    game.Close();
    stop_plotter();
    commands::CancelHeatup({0}, lib);
    commands::ServiceToolheadParking(lib);
  };
  try {
    play(*tracker, game, *plotter, release);
  } catch (...) {
    try {
      close();
    } catch (...) {
      SERVER_LOGF("cannot switch the heaters off after a failed game");
    }
    throw;
  }
  close();
}

std::optional<std::string> Battleship::askOpponent(ServiceUiTracker& tracker) {
  const auto& labels = run_.Labels();
  std::string address = last_opponent_;
  std::string prefix;
  for (;;) {
    Layout layout = fixed_layouts::Make(
        LayoutParamSelector, kBattleshipTitle, "",
        // Only the typed opponent may call, so the form no longer says a printer without
        // one waits for whoever connects.
        prefix + common::Sprintf("IP этого принтера: %s. Принтер нагреет сопло 1 и стол и напечатает поле - стол "
                                 "должен быть чистым.",
                                 Join(OwnIPv4Addresses(), ", ")));
    layout.param_fields.push_back(ParamField{"opponent", "IP соперника", address, "", std::nullopt, std::nullopt, 0});
    tracker.SetFullForm(std::move(layout), {{labels.CancelButtonLabel, false, kCancel}, {"Играть", false, kContinue}});
    for (;;) {
      auto answer = tracker.PollUserInput();
      if (!answer) {
        std::this_thread::sleep_for(kTick);
        continue;
      }
      const std::string& id = answer->id;
      if (id == kCancel) return std::nullopt;
      if (id.starts_with(kOpponentInput)) {
        address = Trim(std::string_view(id).substr(std::strlen(kOpponentInput)));
        prefix.clear();
      } else if (id == kContinue) {
        // A game accepts shots only from the address typed here, so one is needed.
        if (IsIPAddress(address)) return address;
        prefix = common::Sprintf("«%s» - не IP-адрес. ", address);
      }
      break;
    }
  }
}

void Battleship::play(ServiceUiTracker& tracker, Game& game, const Plotter& plotter,
                      const std::function<void()>& release) {
  const auto& labels = run_.Labels();
  std::optional<View> shown;
  std::string shown_status;
  std::optional<std::chrono::steady_clock::time_point> last_sync;
  bool released = false;
  // When this side began waiting on the peer (valid while `waiting`). A plain time and a
  // flag rather than an optional: GCC 12 takes the optional's value for uninitialized.
  bool waiting = false;
  std::chrono::steady_clock::time_point waiting_since{};
  // The form is set anew whenever the game or the plotter's status changes; an answer
  // to any form of the loop counts, so a press is not lost to a refresh that came
  // between the sight and the press. Every game operation checks the phase it needs
  // itself, so an answer given in an earlier phase does nothing it should not.
  std::int64_t first_form = 0;
  for (;;) {
    View view = game.GetView();
    // Waiting on the peer: in phase 1 for its ready, in phase 3 for its shot, in phase 2
    // with a shot it has not answered.
    const bool waits_on_peer = view.Phase == kPhaseReady || view.Phase == kPhaseTheirTurn ||
                               (view.Phase == kPhaseOwnTurn && view.ShotPending);
    // Silent since the wait began at most: a peer not heard while this side was placing
    // its ships has not kept anyone waiting yet.
    const auto now = std::chrono::steady_clock::now();
    if (!waits_on_peer) {
      waiting = false;
    } else if (!waiting) {
      waiting = true;
      waiting_since = now;
    }
    const bool gone = waits_on_peer && std::min(game.SinceHeard(), now - waiting_since) >= options_.peer_gone_after;
    // An ended game's last shots are drawn first; a gone peer's game draws no more.
    if (!released && ((view.Phase >= kPhaseWon && plotter.Idle()) || gone)) {
      SERVER_LOGF("[BATTLESHIP] the game %s: the plot stops and the heaters go off",
                  gone ? "waits on a peer that is gone" : "has ended and is drawn");
      release();
      released = true;
      view = game.GetView();
    }
    const std::string status = released ? std::string(kHeatReleased) : plotter.Status();
    if (!shown || *shown != view || status != shown_status) {
      const PhaseTexts texts = TextsOf(view.Phase);
      const std::string& who = view.Opponent;
      std::string description = texts.description ? texts.description : "Соперник: " + who;
      if (view.Offline) description = "Нет связи с " + who;
      Layout layout = fixed_layouts::Make(LayoutBattleship, texts.title, "", description);
      layout.widget_data = common::Json{{"own", view.Own},
                                        {"enemy", view.Enemy},
                                        {"own_tap", view.Phase == kPhaseSetup},
                                        {"enemy_tap", view.Phase == kPhaseOwnTurn},
                                        {"printer", "Принтер: " + status}};
      std::vector<Button> buttons = {{labels.CancelButtonLabel, false, kCancel}};
      if (view.Phase == kPhaseSetup) {
        buttons.push_back({"Авто", false, kRandom});
        buttons.push_back({"Сброс", false, kClear});
        buttons.push_back({"Готов", !view.Valid, kContinue});
      }
      if (view.Phase >= kPhaseWon) buttons.push_back({labels.FinishButtonLabel, false, kFinish});
      tracker.SetFullForm(std::move(layout), std::move(buttons));
      if (first_form == 0) first_form = tracker.GetUpdateID();
      shown = view;
      shown_status = status;
    }

    if (auto answer = tracker.PollUserInputSince(first_form)) {
      const std::string& id = answer->id;
      if (id == kCancel) return;
      if (id == kFinish) {
        if (view.Phase >= kPhaseWon) return;
      } else if (id == kRandom) {
        game.SetShips(RandomBoard(ProcessRandom()));
      } else if (id == kClear) {
        game.SetShips(Board{});
      } else if (id == kContinue) {
        game.SetReady();
      } else if (const auto tap = ParseTap(id)) {
        if (tap->first == "own") {
          game.Toggle(tap->second);
        } else if (CallOrCancel(tracker, game, [&] { game.Fire(tap->second); }, first_form)) {
          return;
        }
      }
      continue;
    }
    // The peer is asked every 2 s while this side waits on it: for its ready; for an
    // answer to a shot it did not answer (fired again, which also ends a turn that both
    // sides took for their own after a lost answer); in its turn whether it is still
    // there, so a peer that went away shows as such.
    if (waits_on_peer && (!last_sync || std::chrono::steady_clock::now() - *last_sync > kSyncPeriod)) {
      if (view.Phase == kPhaseReady) {
        game.SyncReady();
      } else if (view.Phase == kPhaseOwnTurn) {
        if (CallOrCancel(tracker, game, [&] { game.Fire(kNoCell); }, first_form)) return;
      } else if (CallOrCancel(tracker, game, [&] { game.AskPeer(); }, first_form)) {
        return;
      }
      last_sync = std::chrono::steady_clock::now();
      continue;
    }
    (void)game.Changed().RecvFor(kTick);
  }
}

}  // namespace varnod::modules::services::battleship
