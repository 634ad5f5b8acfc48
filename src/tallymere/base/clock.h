// The injectable clock and sleep: every "now" and every pause goes through these, so tests
// never wait and always know the time.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tallymere/base/datetime.h"

namespace tallymere::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() = 0;  // aware UTC
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

// Current time through the installed clock (the system clock unless a test set one).
DateTime now_utc();
// Pauses through the installed sleeper (a real sleep unless a test set one).
void sleep_seconds(double seconds);

// Installs a clock or sleeper for the whole process; nullptr restores the real one.
void set_clock(std::shared_ptr<Clock> clock);
void set_sleeper(std::shared_ptr<Sleeper> sleeper);

// Test helpers.
class FixedClock : public Clock {
 public:
  explicit FixedClock(DateTime at) : at_(at) {}
  DateTime now() override;
  void set(DateTime at);
  void advance(Duration d);

 private:
  std::mutex mutex_;
  DateTime at_;
};

// Records every pause instead of waiting.
class RecordingSleeper : public Sleeper {
 public:
  void sleep(double seconds) override;
  std::vector<double> pauses() const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> pauses_;
};

// Installs a clock (or sleeper) for one scope and restores the real one after it.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock) { set_clock(std::move(clock)); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

class ScopedSleeper {
 public:
  explicit ScopedSleeper(std::shared_ptr<Sleeper> sleeper) { set_sleeper(std::move(sleeper)); }
  ~ScopedSleeper() { set_sleeper(nullptr); }
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;
};

}  // namespace tallymere::base
