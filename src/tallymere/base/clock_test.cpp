/*
 * Checks that an installed clock or sleeper is used, can be replaced and gives way to the real one
 * again. The tests share process-wide state, so each restores the real objects by its end, through
 * nullptr or a scoped guard; otherwise a fixed time would leak into the next test. The last one
 * swaps both objects while four threads keep using them.
 */
#include "tallymere/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tallymere::base {
namespace {

TEST(Clock, RealClockByDefaultAndAfterReset) {
  const auto system_now = [] {
    return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two readings are taken moments apart, so they may differ, but by less than 60,000,000
  // microseconds, one minute.
  const auto near_system_time = [&](const DateTime& t) {
    return t.is_aware() && t.offset_minutes() == 0 &&
           std::llabs(t.epoch_us() - system_now()) < 60'000'000;
  };
  EXPECT_TRUE(near_system_time(now_utc()));
  set_clock(std::make_shared<FixedClock>(DateTime::utc(2001, 1, 1)));
  EXPECT_EQ(now_utc().isoformat(), "2001-01-01T00:00:00+00:00");
  set_clock(nullptr);
  EXPECT_TRUE(near_system_time(now_utc()));
}

TEST(Clock, FixedClockSetsAndAdvances) {
  auto clock = std::make_shared<FixedClock>(DateTime::from_fields(2024, 1, 15, 10, 0));
  ScopedClock scoped(clock);
  EXPECT_EQ(now_utc().isoformat(), "2024-01-15T10:00:00+00:00");  // always aware UTC
  // 25 hours carry the time past midnight, so the date has to change along with the hour.
  clock->advance(hours(25));
  EXPECT_EQ(now_utc().isoformat(), "2024-01-16T11:00:00+00:00");
  clock->set(DateTime::utc(2030, 6, 1));
  EXPECT_EQ(now_utc().isoformat(), "2030-06-01T00:00:00+00:00");
}

TEST(Clock, RecordingSleeperNeverWaits) {
  auto sleeper = std::make_shared<RecordingSleeper>();
  {
    ScopedSleeper scoped(sleeper);
    sleep_seconds(3600.0);
    sleep_seconds(1.5);
  }
  EXPECT_EQ(sleeper->pauses(), (std::vector<double>{3600.0, 1.5}));
  sleep_seconds(0.0);  // the real sleeper again: returns at once for no pause
  EXPECT_EQ(sleeper->pauses().size(), 2u);
}

// Replacing the clock while other threads read it never destroys one in use.
TEST(Clock, ReplacementWhileReadingIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // A pause of zero keeps the readers looping at full speed whichever sleeper is installed.
      while (!stop) {
        now_utc();
        sleep_seconds(0.0);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    set_clock(std::make_shared<FixedClock>(DateTime::utc(2024, 1, 1) + seconds(i)));
    set_sleeper(std::make_shared<RecordingSleeper>());
  }
  stop = true;
  for (auto& t : readers) t.join();
  set_clock(nullptr);
  set_sleeper(nullptr);
}

}  // namespace
}  // namespace tallymere::base
