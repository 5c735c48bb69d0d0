#include "platform/posix/wake_event.hpp"

#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace platform::posix {
namespace {

// Whether the event's descriptor is readable, waiting up to `millis`.
bool readable(const WakeEvent& event, int millis = 0) {
  pollfd fd{event.fd(), POLLIN, 0};
  return ::poll(&fd, 1, millis) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(WakeEvent, StaysReadableFromTheFirstRaiseUntilTaken) {
  WakeEvent event("create a test event", {});
  EXPECT_FALSE(readable(event));
  EXPECT_EQ(event.take(), 0u);
  EXPECT_TRUE(event.raise());
  EXPECT_TRUE(readable(event));
  EXPECT_TRUE(readable(event));
  EXPECT_TRUE(event.raise());
  EXPECT_TRUE(event.raise());
  EXPECT_EQ(event.take(), 3u);
  EXPECT_FALSE(readable(event));
  EXPECT_EQ(event.take(), 0u);
}

TEST(WakeEvent, ARaiseOnAnotherThreadWakesAPoll) {
  WakeEvent event("create a test event", {});
  std::thread raiser([&event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.raise();
  });
  // Generous: only a missed wake-up would take this long.
  EXPECT_TRUE(readable(event, 60'000));
  raiser.join();
  EXPECT_EQ(event.take(), 1u);
}

// Many more raises than anyone takes never block the raiser, and the event stays raised.
TEST(WakeEvent, RaisesNeverWaitForATaker) {
  WakeEvent event("create a test event", {});
  constexpr int kRaises = 200'000;
  for (int i = 0; i < kRaises; ++i) {
    ASSERT_TRUE(event.raise()) << i;
  }
  EXPECT_TRUE(readable(event));
  EXPECT_GT(event.take(), 0u);
}

}  // namespace
}  // namespace platform::posix
