/*
 * Checks fibers by handing control back and forth on one thread. The thread is converted first,
 * since the fiber needs a handle to switch back to; both sides then write to one shared log, whose
 * order shows who ran when. A death test writes just below a fiber's stack and expects the process
 * to die.
 */
#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct PingPong {
  platform::Fiber* main = nullptr;
  platform::Fiber* self = nullptr;
  std::vector<int> log;
};

void ping_entry(void* p) {
  auto* pp = static_cast<PingPong*>(p);
  int local = 10;
  pp->log.push_back(local);
  platform::fiber_switch(pp->main);
  pp->log.push_back(local + 1);  // the fiber's own stack survived the switch
  platform::fiber_switch(pp->main);
  // Keeps the entry from returning if it is resumed again; the test switches in twice and leaves
  // it at the switch above.
  for (;;) platform::fiber_switch(pp->main);
}

TEST(Fiber, SwitchesBackAndForthKeepingEachStack) {
  PingPong pp;
  pp.main = platform::fiber_convert_thread();
  ASSERT_NE(pp.main, nullptr);
  EXPECT_EQ(platform::fiber_convert_thread(), pp.main) << "converting again gives the same fiber";
  pp.self = platform::fiber_create(64 * 1024, ping_entry, &pp);
  ASSERT_NE(pp.self, nullptr);
  platform::fiber_switch(pp.self);
  EXPECT_EQ(platform::fiber_current(), pp.main);
  pp.log.push_back(1);
  platform::fiber_switch(pp.self);
  // 10 comes from the fiber's first run, 1 from the thread in between, 11 from the resumed fiber.
  EXPECT_EQ(pp.log, (std::vector<int>{10, 1, 11}));
  void* lo = nullptr;
  void* hi = nullptr;
  platform::fiber_stack_bounds(pp.self, &lo, &hi);
  ASSERT_NE(lo, nullptr);
  EXPECT_GE(static_cast<char*>(hi) - static_cast<char*>(lo), 64 * 1024);
  platform::fiber_stack_bounds(pp.main, &lo, &hi);
  EXPECT_EQ(lo, nullptr) << "the converted thread has no recorded stack";
  platform::fiber_destroy(pp.self);
  platform::fiber_destroy(nullptr);
}

TEST(Fiber, CreateRefusesEmptyRequests) {
  EXPECT_EQ(platform::fiber_create(0, ping_entry, nullptr), nullptr);
  EXPECT_EQ(platform::fiber_create(4096, nullptr, nullptr), nullptr);
}

void overflow_entry(void* p) {
  auto* f = static_cast<platform::Fiber*>(p);
  void* lo = nullptr;
  platform::fiber_stack_bounds(f, &lo, nullptr);
  volatile char* below = static_cast<char*>(lo) - 1;
  *below = 1;  // the guard page
  for (;;) {
  }
}

// The fiber needs its own handle, which exists only once it has been created, so it gets the
// address of a slot that is filled before the switch.
TEST(FiberDeathTest, GuardPageStopsAnOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::fiber_convert_thread();
        platform::Fiber* holder[1] = {nullptr};
        platform::Fiber* f = platform::fiber_create(
            16 * 1024, [](void* p) { overflow_entry(*static_cast<platform::Fiber**>(p)); }, holder);
        holder[0] = f;
        platform::fiber_switch(f);
      },
      "");
}

}  // namespace
