/*
 * Exercises the reactor through its public calls, with a befriended peer class as the way into its
 * private timer list. Most tests use the virtual clock, so long waits cost no real time and event
 * times can be compared exactly; those that need descriptors or a sleeping loop use the monotonic
 * clock. The usual path is a test body run as a callback: it suspends to let timers and other
 * callbacks run, checks what they left behind, and ends the loop on return. Callbacks share
 * captured locals without locks, and tests that start a second thread join it before checking the
 * results.
 */
#include "motionhost/internal/reactor/reactor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"

namespace zelto::reactor {

// Must stay in zelto::reactor and outside the anonymous namespace below: Reactor befriends this
// exact name, and a class of the same name inside that namespace would be another type without
// access.
class ReactorTestPeer {
 public:
  static std::size_t TimerCount(const Reactor& r) { return r.timers_.size(); }
  static void CheckTimers(Reactor& r, double eventtime) { r.CheckTimers(eventtime); }
};

namespace {

using value::Value;

// Runs `script` as a reactor callback and ends the loop when it returns.
common::Status RunScript(Reactor& r, std::function<void(Reactor&)> script) {
  // Registration only queues the script; it starts once Run is looping. If the script raises, End
  // is skipped, but Run then returns the raised error, so the loop stops either way and callers
  // must check the status.
  r.RegisterCallback([&r, script = std::move(script)](double) {
    script(r);
    r.End();
    return Value();
  });
  return r.Run();
}

TEST(ReactorTimers, PastWaketimesRefireAndNeverStaysSilentUntilUpdated) {
  auto r = Reactor::NewTimeCalculator();
  // Calls one and two see 1 and 2 and return 0.0, which is already past, so the timer stays due.
  // Call three sees 3 and returns kNever, so the count rests at 3.
  int fired = 0;
  // Fires on every pass while it returns a time in the past, then parks at NEVER.
  TimerPtr t = r->RegisterTimer([&](double) { return ++fired < 3 ? 0.0 : kNever; }, 0.0);
  auto status = RunScript(*r, [&](Reactor& re) {
    re.Pause(1.0);
    EXPECT_EQ(fired, 3);
    re.Pause(2.0);
    EXPECT_EQ(fired, 3) << "a timer at NEVER must not fire";
    // Makes the parked timer due at the current time, 2.0. The fourth call sees 4, which is not
    // below 3, so it parks again and the count cannot run on during the next Pause.
    re.UpdateTimer(t, re.Monotonic());
    re.Pause(3.0);
    EXPECT_EQ(fired, 4);
  });
  EXPECT_TRUE(status.has_value());
}

TEST(ReactorTimers, UpdateTimerInsideItsOwnCallbackIsIgnored) {
  auto r = Reactor::NewTimeCalculator();
  int fired = 0;
  // Declared ahead of the registration so that the callback can capture it by reference. The
  // callback first runs inside Run, when the handle has been assigned.
  TimerPtr t;
  t = r->RegisterTimer(
      [&](double now) {
        ++fired;
        r->UpdateTimer(t, now);  // ignored: the returned waketime wins
        return kNever;
      },
      0.0);
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) { re.Pause(2.0); }).has_value());
  // Had the inner update won, the timer would have stayed due and fired again before the script's
  // Pause ended at 2.0.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t->waketime(), kNever);
}

TEST(ReactorTimers, OneShotCallbackCompletesAndLeavesNoTimer) {
  auto r = Reactor::NewTimeCalculator();
  std::size_t before = 0;
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                // Counted inside the script, so the number already includes the script's own
                // one-shot timer.
                before = ReactorTestPeer::TimerCount(re);
                auto c = re.RegisterCallback([](double) { return Value(42); });
                // Still open, because the new callback cannot start until this one suspends; the
                // Wait below is what gives the loop its turn.
                EXPECT_FALSE(c->Test());
                Value v = c->Wait(re.Monotonic() + 1.0, Value("timeout"));
                EXPECT_EQ(v, Value(42));
                // Gives the loop further passes to drop finished timers. An equal count afterwards
                // means that neither the one-shot timer nor the resume timers of Wait and Pause
                // were left behind.
                re.Pause(re.Monotonic() + 0.5);
                EXPECT_EQ(ReactorTestPeer::TimerCount(re), before);
              }).has_value());
}

TEST(ReactorTimers, VirtualClockJumpsToTimerThenToSuspendedDeadline) {
  auto r = Reactor::NewTimeCalculator();
  std::vector<std::pair<std::string, double>> seen;
  r->RegisterTimer(
      [&](double now) {
        seen.emplace_back("timer", now);
        return kNever;
      },
      3.0);
  auto started = std::chrono::steady_clock::now();
  // Pause returns the event time of the resume, so the second entry records where the clock stood.
  // Both jumps, to 3.0 and then to 5.0, must come out exact.
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) { seen.emplace_back("resumed", re.Pause(5.0)); }).has_value());
  auto real = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("timer"), 3.0));
  EXPECT_EQ(seen[1], std::make_pair(std::string("resumed"), 5.0));
  EXPECT_LT(real, std::chrono::milliseconds(500)) << "virtual time must not wait for real time";
}

TEST(ReactorTimers, ManySuspensionsDoNotAccumulateResumeTimers) {
  auto r = Reactor::NewTimeCalculator();
  std::size_t most = 0;
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                for (int i = 0; i < 1000; ++i) {
                  re.Pause(re.Monotonic() + 0.001);
                  // Sampled after every resume, so the peak is caught even if a later pass cleans
                  // up. One leaked timer per Pause would drive it towards 1000.
                  most = std::max(most, ReactorTestPeer::TimerCount(re));
                }
              }).has_value());
  // The script's own one-shot timer plus at most one resume timer.
  EXPECT_LE(most, 2u);
}

TEST(ReactorTimers, IdleSleepTimeIsClamped) {
  struct Case {
    const char* name;
    // Seconds relative to the clock at 10.0; empty means that no timer is registered.
    std::optional<double> timer_in;
    bool idle_wants_more;
    double expected;
  };
  const Case cases[] = {
      {"no timers", std::nullopt, false, 1.0},
      {"timer far ahead", 5.0, false, 1.0},
      {"timer ahead", 0.25, false, 0.25},
      {"timer almost due", 0.00001, false, 0.001},
      {"timer overdue", -1.0, false, 0.001},
      {"idle notifier asks for work", 5.0, true, 0.0},
  };
  for (const auto& c : cases) {
    auto r = Reactor::NewTimeCalculator();
    // Moving off zero leaves room for a waketime in the past: -1.0 becomes 9.0, one second
    // overdue, and the negative remainder is raised to 0.001.
    r->Advance(10.0);
    // The loop does not run in this test, so the callback's return value plays no part; the
    // waketime alone matters. An offset of 0.25 gives 10.25 and passes through unchanged, while
    // 5.0 gives 15.0 and is cut to 1.0.
    if (c.timer_in) r->RegisterTimer([](double) { return kNever; }, 10.0 + *c.timer_in);
    r->SetIdleNotifier([&](double, double) { return c.idle_wants_more; });
    EXPECT_NEAR(r->IdleSleepTime(10.0), c.expected, 1e-9) << c.name;
  }
}

TEST(ReactorPause, OutsideCallbacks) {
  auto calc = Reactor::NewTimeCalculator();
  calc->Advance(2.0);
  EXPECT_EQ(calc->Pause(kNever), 2.0) << "NEVER leaves the virtual clock alone";
  EXPECT_EQ(calc->Pause(7.5), 7.5) << "a finite waketime moves it";
  EXPECT_EQ(calc->Pause(1.0), 7.5) << "never backwards";

  auto std_reactor = Reactor::New();
  auto started = std::chrono::steady_clock::now();
  double before = std_reactor->Monotonic();
  // Taken literally, kNever would put this thread to sleep for good, so the real clock must treat
  // it as no wait at all. The bound of 100 ms below checks that.
  EXPECT_GE(std_reactor->Pause(kNever), before);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ReactorPause, PreventedPauseRaisesInsideTheCallback) {
  auto r = Reactor::NewTimeCalculator();
  std::string caught;
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                PreventPause guard = re.AssertNoPause();
                try {
                  // The error is raised in the caller instead of suspending it, so the callback
                  // can catch it and carry on, and the loop does not see it.
                  re.Pause(re.Monotonic() + 1.0);
                } catch (const common::RaisedError& e) {
                  caught = e.error().Message();
                  EXPECT_TRUE(e.error().Is(errors::kReactorError));
                }
                guard.Release();
                guard.Release();  // a second release changes nothing
                // Would raise out of the script and fail the status check if the guard still
                // counted. The guard's destructor releases once more at the end of the script,
                // which must be just as harmless.
                re.VerifyCanPause();
                re.Pause(re.Monotonic() + 1.0);
              }).has_value());
  EXPECT_EQ(caught, "Internal error - reactor pause disabled");
}

TEST(ReactorFailures, RaiseStopsTheLoopWithItsError) {
  struct Case {
    const char* name;
    // Chooses whether the raise comes from the callback's first run or after the loop has resumed
    // it; Run must report the error in both cases.
    bool suspend_first;
  };
  for (const Case& c : {Case{"at once", false}, Case{"after a resume", true}}) {
    auto r = Reactor::NewTimeCalculator();
    bool after = false;
    // The return type is spelled out because the body has no return statement. Deduced as void,
    // the lambda would not convert to Callback.
    r->RegisterCallback([&](double) -> Value {
      if (c.suspend_first) r->Pause(r->Monotonic() + 1.0);
      common::Raise(errors::NewCommandError("broken %d", 7));
    });
    // A witness for a loop that carries on: virtual time would jump straight to 100.0 and set the
    // flag.
    r->RegisterTimer(
        [&](double) {
          after = true;
          return kNever;
        },
        100.0);
    auto status = r->Run();
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().Message(), "broken 7") << c.name;
    EXPECT_TRUE(status.error().Is(errors::kCommandError)) << c.name;
    EXPECT_FALSE(after) << c.name;
    EXPECT_FALSE(r->IsRunning());
  }
}

TEST(ReactorFailures, OtherRaisedValuesBecomeCommandErrors) {
  auto r = Reactor::NewTimeCalculator();
  // An exception that is not a RaisedError must not be lost: its text is kept as the message and
  // its kind becomes a command error.
  r->RegisterCallback([](double) -> Value { throw std::runtime_error("plain text"); });
  auto status = r->Run();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "plain text");
  EXPECT_TRUE(status.error().Is(errors::kCommandError));
}

TEST(ReactorFailures, ARaiseCaughtInsideItsCallbackLeavesTheLoopRunning) {
  auto r = Reactor::NewTimeCalculator();
  int handled = 0;
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                // Each callback starts on a fiber that earlier callbacks used.
                for (int i = 0; i < 20; ++i) {
                  re.RegisterCallback([&](double) {
                    try {
                      common::Raise(errors::NewCommandError("handled"));
                    } catch (const common::RaisedError&) {
                      ++handled;
                    }
                    return Value();
                  });
                  // Suspending lets the callback just registered run to its end before the next is
                  // registered, so its fiber is free for reuse. It also proves that a caught raise
                  // leaves such a fiber usable.
                  re.Pause(re.Monotonic() + 0.1);
                }
              }).has_value());
  EXPECT_EQ(handled, 20);
}

TEST(ReactorFinalize, DestroyingAReactorReleasesItsCallbacks) {
  // Lives outside the block because the callback's cleanup writes to it while the reactor is being
  // destroyed.
  bool cleaned = false;
  {
    auto r = Reactor::NewTimeCalculator();
    r->RegisterCallback([&](double) {
      struct Cleanup {
        bool* flag;
        ~Cleanup() { *flag = true; }
      } c{&cleaned};
      // With no deadline and nobody to wake it, this callback is still suspended when the loop
      // ends. Its local is destroyed only if destroying the reactor unwinds the fiber's stack.
      r->Pause(kNever);
      return Value();
    });
    r->RegisterTimer(
        [&](double) {
          r->End();
          return kNever;
        },
        0.0);
    ASSERT_TRUE(r->Run().has_value());
  }
  EXPECT_TRUE(cleaned);
}

TEST(ReactorFinalize, UnwindsSuspendedCallbacksWithTheirCleanup) {
  auto r = Reactor::NewTimeCalculator();
  struct Cleanup {
    bool* flag;
    ~Cleanup() { *flag = true; }
  };
  bool cleaned = false;
  std::string raised;
  int suspended = 0;
  for (int i = 0; i < 3; ++i) {
    r->RegisterCallback([&](double) {
      Cleanup c{&cleaned};
      ++suspended;
      try {
        r->Pause(kNever);
      } catch (const common::RaisedError& e) {
        raised = e.error().Message();
        // The handler just notes the message; rethrowing lets the unwinding continue out of the
        // callback instead of falling through to the normal return.
        throw;
      }
      return Value();
    });
  }
  r->RegisterTimer(
      [&](double) {
        r->End();
        return kNever;
      },
      1.0);
  // A callback whose deadline is finite lets the virtual clock reach the ending timer.
  r->RegisterCallback([&](double) { return Value(r->Pause(2.0)); });
  ASSERT_TRUE(r->Run().has_value());
  EXPECT_EQ(suspended, 3);
  // Ending the loop leaves suspended callbacks as they are; Finalize is what releases them.
  EXPECT_FALSE(cleaned);
  r->Finalize();
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(raised, "reactor finalized");
  EXPECT_EQ(ReactorTestPeer::TimerCount(*r), 0u);
}

TEST(ReactorLatency, NotifierIsIgnoredInCalculatorMode) {
  auto r = Reactor::NewTimeCalculator();
  int calls = 0;
  // The jump of 50 virtual seconds is 50,000 times this threshold, so the notifier would surely be
  // called if virtual time were measured.
  r->SetLatencyNotifier(0.001, [&](double, double, const std::vector<CallbackRef>&) { ++calls; });
  ASSERT_TRUE(RunScript(*r, [](Reactor& re) { re.Pause(50.0); }).has_value());
  EXPECT_EQ(calls, 0);
}

// --- completions and locks -------------------------------------------------------------

TEST(ReactorCompletion, TimeoutThenLateCompleteAndTwoWaiters) {
  auto r = Reactor::NewTimeCalculator();
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                auto c = re.NewCompletion();
                // The waketime passes first: the timeout value, and it stays pending.
                EXPECT_EQ(c->Wait(re.Monotonic() + 1.0, Value("late")), Value("late"));
                EXPECT_FALSE(c->Test());
                c->Complete(Value(1));
                c->Complete(Value(2));  // the first value stays
                EXPECT_TRUE(c->Test());
                // Waiting on a completed result returns it directly. There is no deadline here, so
                // a wait that suspended would have nothing to wake it.
                EXPECT_EQ(c->Wait(), Value(1));

                auto shared = re.NewCompletion();
                std::vector<Value> got;
                for (int i = 0; i < 2; ++i) {
                  // Both callbacks refer to locals on the script's stack, which is sound because
                  // the script stays suspended until they have finished.
                  re.RegisterCallback([&](double) {
                    got.push_back(shared->Wait(kNever));
                    return Value();
                  });
                }
                // Lets both callbacks reach their Wait; the empty vector then shows that they are
                // suspended there and not merely unstarted or already answered.
                re.Pause(re.Monotonic() + 1.0);
                EXPECT_TRUE(got.empty());
                shared->Complete(Value("v"));
                // Complete does not run the waiters itself, so the script must yield for a timer
                // pass before their results can be seen.
                re.Pause(re.Monotonic() + 1.0);
                EXPECT_EQ(got, (std::vector<Value>{Value("v"), Value("v")}));
              }).has_value());
}

TEST(ReactorMutex, UnlockHandsTheLockToTheFirstWaiter) {
  auto r = Reactor::NewTimeCalculator();
  std::vector<std::string> order;
  ASSERT_TRUE(RunScript(*r, [&](Reactor& re) {
                auto m = re.NewMutex();
                m->Lock();  // A holds it
                auto waiter = [&](std::string name) {
                  // The name is captured by copy because the parameter is gone once waiter
                  // returns, before the callback starts.
                  re.RegisterCallback([&, m, name](double) {
                    m->Lock();
                    order.push_back(name);
                    // Suspends while holding the lock, which gives the others a chance to overtake
                    // if the queue allowed it.
                    re.Pause(re.Monotonic() + 0.1);
                    m->Unlock();
                    return Value();
                  });
                };
                waiter("B");
                waiter("C");
                re.Pause(re.Monotonic() + 1.0);  // B and C queue up
                m->Unlock();                      // handed to B, which has not run yet
                // The lock never becomes free during a hand-over, so it reads as locked although B
                // has not resumed. That is what stops D from taking it ahead of C.
                EXPECT_TRUE(m->Test());
                waiter("D");                      // finds it locked and queues behind C
                // B, C and D each hold the lock for 0.1 s in turn, about 0.3 s in all, so 5
                // seconds cover the whole queue.
                re.Pause(re.Monotonic() + 5.0);
                EXPECT_FALSE(m->Test());
                // Unlocked with nobody waiting: the next Lock does not suspend.
                double before = re.Monotonic();
                m->Lock();
                EXPECT_EQ(re.Monotonic(), before);
                m->Unlock();
              }).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "D"}));
}

// --- descriptors and threads ------------------------------------------------------------

struct Pipe {
  int fds[2];
  // Non-blocking mode matters for Drain: on an empty pipe the read fails at once instead of
  // blocking the reactor thread.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Fill() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  // Empties the pipe so that its descriptor stops being readable; otherwise the read event would
  // come back on later passes.
  void Drain() {
    char buf[16];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
};

TEST(ReactorFds, ReadEventsFirstInEnablingOrderAndSuspensionDefersTheRest) {
  for (bool first_suspends : {false, true}) {
    auto r = Reactor::New();
    Pipe a, b, w;
    // Both pipes are readable before the loop starts, and the empty pipe w is writable, so all
    // three events are ready in the first pass.
    a.Fill();
    b.Fill();
    std::vector<std::string> order;
    FileHandlerPtr wh;
    wh = r->RegisterFd(w.fds[1], nullptr, [&](double) {
      order.push_back("w");
      // An empty pipe stays writable, so the handler must switch itself off or it would fire on
      // pass after pass. This is why the handle is declared before the registration that captures
      // it.
      r->SetFdWake(wh, false, false);
    });
    // The handler has no read callback, so reading is turned off as writing is turned on.
    r->SetFdWake(wh, false, true);
    r->RegisterFd(b.fds[0], [&](double) {
      order.push_back("b");
      b.Drain();
    });
    r->RegisterFd(a.fds[0], [&](double now) {
      order.push_back("a");
      a.Drain();
      if (first_suspends) {
        // Already due, yet it still suspends and hands control back to the loop, which is enough
        // to cut short the dispatch of this pass.
        r->Pause(now);
        order.push_back("a-resumed");
      }
    });
    r->RegisterTimer(
        [&](double) {
          r->End();
          return kNever;
        },
        r->Monotonic() + 0.05);
    ASSERT_TRUE(r->Run().has_value());
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(order.size(), 3u);
    // b was enabled before a, so its read event comes first either way.
    EXPECT_EQ(order[0], "b");
    EXPECT_EQ(order[1], "a");
    if (first_suspends) {
      // The suspension dropped the write event of that pass; it comes in a later one.
      EXPECT_NE(std::find(order.begin(), order.end(), "w"), order.end());
      EXPECT_NE(std::find(order.begin(), order.end(), "a-resumed"), order.end());
    } else {
      // The write handler was registered first but comes last: read events are dispatched ahead of
      // write events.
      EXPECT_EQ(order[2], "w");
    }
    // The reactor was declared before the pipes and the vector, so it is destroyed after them.
    // Finalizing here releases its callbacks while everything they refer to still exists.
    r->Finalize();
  }
}

TEST(ReactorThreads, EndFromAnotherThreadReturnsWithinOnePass) {
  auto r = Reactor::New();
  // Nothing due: without the wake byte the loop would sleep a whole second per pass.
  std::thread ender([&] {
    while (!r->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the loop time to enter its idle wait, so that End has to interrupt a sleep and not
    // just be noticed between passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r->End();
  });
  auto started = std::chrono::steady_clock::now();
  auto status = r->Run();
  auto elapsed = std::chrono::steady_clock::now() - started;
  ender.join();
  EXPECT_TRUE(status.has_value());
  // Below the idle wait's cap of 1.0 s, so a loop that noticed the end only when its own sleep ran
  // out would fail.
  EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

TEST(ReactorThreads, AsyncCallbacksAndCompletionsRunOnTheReactorInOrder) {
  auto r = Reactor::New();
  std::vector<int> seen;  // touched only on the reactor thread
  auto done = r->NewCompletion();
  Value waited;
  r->RegisterCallback([&](double) {
    waited = done->Wait(kNever);
    r->End();
    return Value();
  });
  std::thread poster([&] {
    while (!r->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 200; ++i) {
      // The index is copied because the loop variable moves on while the job is still queued.
      r->RegisterAsyncCallback([&, i](double) {
        seen.push_back(i);
        return Value();
      });
    }
    r->RegisterAsyncCallback([&](double) {
      // Posted behind the 200 pushes, so the size reads 200 only if jobs run in posting order. The
      // completion wakes the waiting callback, which ends the loop.
      r->AsyncComplete(done, Value(static_cast<int>(seen.size())));
      return Value();
    });
  });
  auto status = r->Run();
  poster.join();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(waited, Value(200));
}

TEST(ReactorThreads, JobsPostedBeforeTheFirstRunRunWithoutAnotherWake) {
  for (bool calculator : {false, true}) {
    SCOPED_TRACE(calculator ? "virtual clock" : "monotonic clock");
    auto r = calculator ? Reactor::NewTimeCalculator() : Reactor::New();
    // Posted from another thread before the loop ever ran: nothing else will write the
    // wake byte, so the loop must find the jobs by itself.
    std::vector<int> seen;
    std::thread poster([&] {
      for (int i = 0; i < 3; ++i) {
        r->RegisterAsyncCallback([&, i](double) {
          seen.push_back(i);
          if (i == 2) r->End();
          return Value();
        });
      }
    });
    // Joining before Run guarantees that all three jobs are queued before the first pass; the
    // third one ends the loop.
    poster.join();
    // A stuck loop is ended after a generous deadline, so the test fails instead of
    // hanging.
    std::atomic<bool> finished{false}, forced{false};
    std::thread watchdog([&] {
      // Waits up to 500 times 10 ms, about 5 seconds, in short steps so that the join after a
      // normal finish is quick.
      for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (finished) return;
      // Needed because a loop ended by the watchdog also returns a good status; the flag tells the
      // two endings apart.
      forced = true;
      r->End();
    });
    auto status = r->Run();
    finished = true;
    watchdog.join();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(forced) << "the jobs waited for a wake that never came";
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  }
}

}  // namespace
}  // namespace zelto::reactor
