// The bed plotter of the two-printer game: a task of its own beside the game procedure
// that heats nozzle 1 and the bed, homes, primes, draws the board on the bed, parks the
// head off the board and then draws every shot the opponent fires at this printer as it
// arrives, reporting what it does as a short status text for the game form.
//
// It is the only sender of G-code while it runs (through the run's library, whose queue
// the runner owns); the procedure sends nothing of its own until Stop has returned. A
// failure in the task ends the plotter only: the game goes on without drawing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/modules/services/module/game/plotter/layout.h"
#include "server/modules/services/module/game/plotter_link.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace varnod::modules::services::battleship {

// The status texts; the failures carry their reason after the text.
inline constexpr char kStatusPreparing[] = "подготовка";
inline constexpr char kStatusHeating[] = "нагрев";
inline constexpr char kStatusHoming[] = "поиск нуля";
inline constexpr char kStatusPrintingGrid[] = "печатает поле";
inline constexpr char kStatusDrawing[] = "рисует ";  // + the cell's name
inline constexpr char kStatusReady[] = "готов";
inline constexpr char kStatusNoMaterial[] = "не назначен материал на сопло 1";
inline constexpr char kStatusNoBedTemp[] = "не удалось получить температуру стола: ";
inline constexpr char kStatusHomingStopped[] = "поиск нуля прерван: ";
inline constexpr char kStatusFailed[] = "ошибка: ";

class BattleshipPlotter final : public Plotter {
 public:
  // Starts the task; `lib` must outlive Stop.
  BattleshipPlotter(services_base::Library* lib, std::shared_ptr<MarkChannel> marks);
  // Stops the task if Stop was not called.
  ~BattleshipPlotter() override;
  BattleshipPlotter(const BattleshipPlotter&) = delete;
  BattleshipPlotter& operator=(const BattleshipPlotter&) = delete;

  std::string Status() const override;
  bool Idle() const override;
  void Stop() override;

  const BedLayout& Layout() const { return layout_; }
  double Flow() const { return flow_; }
  // True once Stop has begun.
  bool Stopping() const { return stop_.Fired(); }
  // True once the task has ended.
  bool Done() const { return done_.Fired(); }

 private:
  void run();
  // Heating, homing, priming and the first parking; false when drawing may not begin.
  bool prepare();
  void draw(const Strokes& strokes);
  void park();
  // Sends the lines until `stop_` fires; the rest are dropped.
  void send(const std::vector<std::string>& lines);
  // Sends one line whatever `stop_` says.
  void sendLine(const std::string& line);
  void setStatus(std::string status);
  // The next received shot, or none within a short wait; taking one ends the idle time
  // in the same step, so Idle never sees a shot neither in the channel nor drawing.
  std::optional<Mark> takeMark();

  services_base::Library* const ctx_;
  const BedLayout layout_;
  const std::shared_ptr<MarkChannel> marks_;
  // Only cancels the heating and homing waits: Stop answers "cancel" on it.
  const std::shared_ptr<ServiceUiTracker> abort_;
  common::Signal stop_;
  common::Signal done_;
  mutable std::mutex status_mu_;
  std::string status_;
  double flow_ = 1;
  // Guards idle_, and the taking of a shot from the channel with it.
  mutable std::mutex idle_mu_;
  // The board and every shot taken so far are drawn.
  bool idle_ = false;
  // The preparation has begun to heat (set and read by the task only).
  bool heated_ = false;
  std::once_flag stopped_;
  std::thread task_;
};

}  // namespace varnod::modules::services::battleship
