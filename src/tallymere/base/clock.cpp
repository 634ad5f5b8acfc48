/*
 * Keeps one process-wide clock and one sleeper, and sends time reads and pauses through them.
 * now_utc and sleep_seconds hold the mutex only while they fetch the installed object, so a long
 * sleep does not hold up other threads. set_clock and set_sleeper swap the object under that same
 * mutex. FixedClock and RecordingSleeper guard their own state with a mutex each, since several
 * threads may share one.
 */
#include "tallymere/base/clock.h"

#include <chrono>
#include <thread>

namespace tallymere::base {
namespace {

class SystemClock : public Clock {
 public:
  DateTime now() override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return DateTime::from_epoch_us(std::chrono::duration_cast<Duration>(since_epoch).count());
  }
};

class RealSleeper : public Sleeper {
 public:
  void sleep(double seconds) override {
    // Zero, negative and NaN values all fail this test and return without a pause.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// The installed clock and sleeper. Callers take a copy of the pointer under the lock and
// use it after, so a replacement never destroys one that is in use.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<Sleeper> sleeper = std::make_shared<RealSleeper>();
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

DateTime now_utc() {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(installed().mutex);
    clock = installed().clock;
  }
  return clock->now();
}

void sleep_seconds(double seconds) {
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard lock(installed().mutex);
    sleeper = installed().sleeper;
  }
  sleeper->sleep(seconds);
}

void set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(installed().mutex);
  installed().clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

void set_sleeper(std::shared_ptr<Sleeper> sleeper) {
  std::lock_guard lock(installed().mutex);
  installed().sleeper = sleeper ? std::move(sleeper) : std::make_shared<RealSleeper>();
}

DateTime FixedClock::now() {
  std::lock_guard lock(mutex_);
  // Converted on reading, so a time stored with another offset, or none, still comes out in UTC.
  return at_.to_utc();
}

void FixedClock::set(DateTime at) {
  std::lock_guard lock(mutex_);
  at_ = at;
}

void FixedClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  at_ = at_ + d;
}

void RecordingSleeper::sleep(double seconds) {
  std::lock_guard lock(mutex_);
  pauses_.push_back(seconds);
}

std::vector<double> RecordingSleeper::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

}  // namespace tallymere::base
