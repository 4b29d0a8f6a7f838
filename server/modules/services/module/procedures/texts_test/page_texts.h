// What the procedures' pages say, read off the pages of real runs: each procedure runs
// on the recording printer (the steps' fixture with the status light and the
// notification manager), the test answers its pages, and every form the run sets is
// kept: the forms current whenever the printer gets a line or a request, and the forms
// current at every look of a watcher. A page's texts are then compared, in Russian and
// in English, with the page as the procedure's page table gives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/procedure_world.h"

namespace varnod::modules::services::procedures::texts {

using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

// The texts of one page: title, subtitle, description, the titles its widgets show (the
// widget's own "title", the rows and the entry fields, in order) and the button labels.
struct Page {
  std::string title, subtitle, description;
  std::vector<std::string> widgets;
  std::vector<std::string> labels;
  bool operator==(const Page&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Page& p) {
  os << "{\"" << p.title << "\" | \"" << p.subtitle << "\" | \"" << p.description << "\" | widgets:";
  for (const auto& w : p.widgets) os << " \"" << w << "\"";
  os << " | buttons:";
  for (const auto& l : p.labels) os << " \"" << l << "\"";
  return os << "}";
}

inline Page TextsOf(const FullForm& f) {
  Page p{f.layout.title, f.layout.subtitle, f.layout.description, {}, {}};
  const common::Json& data = f.layout.widget_data;
  if (data.is_object()) {
    if (const auto title = data.find("title"); title != data.end() && title->is_string()) {
      p.widgets.push_back(title->get<std::string>());
    }
    if (const auto fields = data.find("fields"); fields != data.end() && fields->is_array()) {
      for (const auto& field : *fields) p.widgets.push_back(field.value("title", ""));
    }
  }
  for (const ParamField& field : f.layout.param_fields) p.widgets.push_back(field.title);
  for (const Button& b : f.buttons) p.labels.push_back(b.label);
  return p;
}

// One row of a page table: the page in Russian and in English.
struct PageRow {
  Page ru, en;
};

// The language of a run: current while the object lives, the one before afterwards.
class InLocale {
 public:
  explicit InLocale(const std::string& code) : before_(localization::GetCurrentLocale()->LocaleName) {
    EXPECT_TRUE(localization::SetLocale(code)) << code;
  }
  ~InLocale() { (void)localization::SetLocale(before_); }
  InLocale(const InLocale&) = delete;
  InLocale& operator=(const InLocale&) = delete;

 private:
  std::string before_;
};

inline const std::vector<std::string>& Languages() {
  static const std::vector<std::string> codes = {"RU", "EN"};
  return codes;
}

// The pages one run has shown, in the order they came, each form once. The tracker of
// an earlier run of the same procedure (it stays until the new run makes its own) is
// passed over.
class PageLog {
 public:
  void Note(const std::shared_ptr<ServiceUiTracker>& tracker) {
    if (!tracker || !tracker->IsReady()) return;
    Note(*tracker, tracker->GetFullForm());
  }
  void Note(const ServiceUiTracker& tracker, const FullForm& f) {
    std::lock_guard lock(mu_);
    if (&tracker == earlier_.get()) return;
    if (seen_.emplace(&tracker, f.id).second) pages_.push_back(TextsOf(f));
  }
  std::vector<Page> Pages() const {
    std::lock_guard lock(mu_);
    return pages_;
  }
  void Begin(std::shared_ptr<ServiceUiTracker> earlier) {
    std::lock_guard lock(mu_);
    earlier_ = std::move(earlier);
    seen_.clear();
    pages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ServiceUiTracker> earlier_;
  std::set<std::pair<const ServiceUiTracker*, std::int64_t>> seen_;
  std::vector<Page> pages_;
};

// One answer of a walk through a procedure: once a page for which `at` holds is shown,
// `press` is pressed on it (and again while the run stays on that page: a press during
// a move may be taken as the move's answer). An answer without a press does `then`
// instead, for a page that turns by itself (once the heaters are let arrive).
struct Answer {
  std::function<bool(const FullForm&)> at;
  std::string press;
  std::function<void()> then = nullptr;
};
inline Answer On(std::string subtitle, std::string press) {
  return {[subtitle](const FullForm& f) { return f.layout.subtitle == subtitle; }, std::move(press)};
}
inline Answer OnTitle(std::string title, std::string press) {
  return {[title](const FullForm& f) { return f.layout.title == title; }, std::move(press)};
}
// The form has a button `id`, pressable or not.
inline bool Shows(const FullForm& f, const std::string& id) {
  return std::any_of(f.buttons.begin(), f.buttons.end(), [&](const Button& b) { return b.id == id; });
}
// The button `id` of the form is there and may be pressed.
inline bool Offers(const FullForm& f, const std::string& id) {
  return std::any_of(f.buttons.begin(), f.buttons.end(), [&](const Button& b) { return b.id == id && !b.disabled; });
}

class PageTextsTest : public procedures::testing::ProcedureTest {
 protected:
  explicit PageTextsTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : ProcedureTest(std::move(model)) {
    Idle();
    Homed("xyz", 10, 20, 30);
    Listen();
  }

  // The printer anew, its every line and request noting the page shown at that moment;
  // heaters at their targets at once.
  void Listen() {
    WithState(State(), [this](const std::string&) {
      if (IService* s = watched_.load()) log_.Note(s->GetServiceUiTracker());
    });
    heaters_ = std::make_shared<commands::testing::InstantHeaters>(lib->HWInteractionAPI);
    lib->HWInteractionAPI = heaters_;
  }

  // Runs `s`, gives the answers in turn and waits for the run to end (pressing `last`
  // on whatever page stays); the pages shown on the way.
  std::vector<Page> Walk(IService& s, const std::vector<Answer>& answers, const std::string& last = "cancel") {
    log_.Begin(s.GetServiceUiTracker());
    watched_ = &s;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        log_.Note(s.GetServiceUiTracker());
        std::this_thread::sleep_for(1ms);
      }
    });
    {
      ProcedureRun run(s, L());
      run.before_press = [this](const ServiceUiTracker& t, const FullForm& f) { log_.Note(t, f); };
      std::int64_t answered = -1;
      for (const Answer& a : answers) {
        // A page may be set in steps (its text, then its buttons): an answer that presses
        // one of the page's buttons waits until that button may be pressed, or it lands on
        // the step before and is lost.
        const FullForm form = run.WaitForm(
            [&](const FullForm& f) { return f.id > answered && a.at(f) && (!Shows(f, a.press) || Offers(f, a.press)); });
        answered = form.id;
        log_.Note(s.GetServiceUiTracker());
        if (a.press.empty()) {
          if (a.then) a.then();
          continue;
        }
        EXPECT_TRUE(WaitFor(
            [&] {
              run.Press(form, a.press);
              return WaitFor([&] { return run.Done() || s.GetServiceUiTracker()->GetUpdateID() != form.id; }, 200ms);
            },
            20s))
            << "the run stayed on " << TextsOf(form);
      }
      const std::string failure = run.PressUntilDone(last);
      EXPECT_EQ(failure, "") << "the walk ended in a failure";
    }
    watching = false;
    watcher.join();
    watched_ = nullptr;
    return log_.Pages();
  }

  // Every page of `rows` in the run's language is among `shown`.
  static void ExpectShown(const std::vector<Page>& shown, const std::vector<PageRow>& rows, const std::string& code) {
    for (const PageRow& row : rows) {
      const Page& want = code == "EN" ? row.en : row.ru;
      if (std::find(shown.begin(), shown.end(), want) != shown.end()) continue;
      std::string pages;
      for (const Page& p : shown) pages += "\n  " + ::testing::PrintToString(p);
      ADD_FAILURE() << code << ": no page " << want << " among the pages shown:" << pages;
    }
  }

  std::shared_ptr<commands::testing::InstantHeaters> heaters_;
  PageLog log_;
  std::atomic<IService*> watched_{nullptr};
};

}  // namespace varnod::modules::services::procedures::texts
