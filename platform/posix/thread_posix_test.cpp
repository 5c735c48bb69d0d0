#include "platform/posix/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/error.hpp"

namespace platform::posix {
namespace {

TEST(Thread, RunsTheBodyAndJoinWaitsForIt) {
  std::atomic<bool> ran{false};
  Thread thread(
      [&ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
      },
      "start a test thread");
  EXPECT_TRUE(thread.joinable());
  thread.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread.joinable());
}

TEST(Thread, MoveHandsOverTheThreadAndTheDestructorJoins) {
  std::atomic<int> runs{0};
  {
    Thread first([&runs] { ++runs; }, "start a test thread");
    Thread second(std::move(first));
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    Thread third;
    third = std::move(second);
    EXPECT_FALSE(second.joinable());
    EXPECT_TRUE(third.joinable());
  }
  EXPECT_EQ(runs, 1);
}

TEST(Thread, BodyOwnsWhatItCaptures) {
  auto value = std::make_unique<int>(7);
  int seen = 0;
  Thread thread([owned = std::move(value), &seen] { seen = *owned; }, "start a test thread");
  thread.join();
  EXPECT_EQ(seen, 7);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space this process has mapped, in bytes; 0 where the system does not say.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) {
    return 0;
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a thread would reserve for its stack without being told otherwise.
std::size_t default_stack_size() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (::pthread_attr_init(&attributes) == 0) {
    static_cast<void>(::pthread_attr_getstacksize(&attributes, &size));
    static_cast<void>(::pthread_attr_destroy(&attributes));
  }
  return size;
}

// Under a limit on address space that leaves less room than a default stack takes, our thread
// still starts. Checked in a child process, which alone gets the limit.
TEST(Thread, StartsWhereADefaultStackDoesNotFit) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a limit on address space";
  }
  const std::size_t default_stack = default_stack_size();
  if (mapped_bytes() == 0 || default_stack < 4 * Thread::kStackSize) {
    GTEST_SKIP() << "needs /proc/self/statm and a default stack well above ours";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << errno;
  if (child == 0) {
    // Room for our stack and some to spare, but not for a default one.
    const rlimit limit{mapped_bytes() + default_stack / 2, RLIM_INFINITY};
    rlimit tight{limit.rlim_cur, limit.rlim_cur};
    if (::setrlimit(RLIMIT_AS, &tight) != 0) {
      ::_exit(2);
    }
    try {
      Thread thread([] {}, "start a test thread");
      thread.join();
    } catch (const Error& error) {
      std::fprintf(stderr, "%s\n", error.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << errno;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the thread did not start; 2: the limit was refused";
}

}  // namespace
}  // namespace platform::posix
