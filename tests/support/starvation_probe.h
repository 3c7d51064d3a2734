// Tells a machine too busy to judge from a fault that only shows through
// time: a thread that asks to wake every few milliseconds and adds up how
// late it woke. A process that got the processor when it asked loses
// almost nothing; one that was starved loses about all the time it waited.
#pragma once
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace kvtest {

class StarvationProbe {
 public:
  StarvationProbe()
      : start_(Clock::now()), t_([this] {
          auto last = Clock::now();
          while (!stop_.load()) {
            std::this_thread::sleep_for(kPeriod);
            const auto now = Clock::now();
            const double late = ms(now - last) - ms(kPeriod);
            if (late > 0) late_us_.fetch_add(int64_t(late * 1000));
            if (late > longest_ms_.load()) longest_ms_.store(late);
            last = now;
          }
        }) {}
  ~StarvationProbe() {
    stop_.store(true);
    t_.join();
  }

  // Milliseconds since the probe started, and how many of them it lost.
  double elapsed_ms() const { return ms(Clock::now() - start_); }
  double lost_ms() const { return double(late_us_.load()) / 1000.0; }
  // The longest single wait for the processor.
  double longest_ms() const { return longest_ms_.load(); }

  // True when the process lost at least half the time since the start:
  // a wait that long then says nothing about the code under test.
  bool starved() const { return lost_ms() * 2 >= elapsed_ms(); }

  // The figures for a skip or failure message.
  std::string figures() const {
    std::ostringstream o;
    o << "this process lost " << lost_ms() << " ms of " << elapsed_ms() << " ms waiting for the processor "
      << "(longest single delay " << longest_ms_.load() << " ms)";
    return o.str();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{5};
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> late_us_{0};
  std::atomic<double> longest_ms_{0};
  std::thread t_;
};

}  // namespace kvtest
