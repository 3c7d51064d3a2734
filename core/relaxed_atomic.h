// A value that one thread writes and another samples without a lock. Every
// access is a relaxed atomic load or store, which on the hosts we build for
// is an ordinary move: the owner pays nothing, and the sampler's reads are
// not data races.
#pragma once
#include <atomic>

template <typename T>
class PsxRelaxed {
 public:
  constexpr PsxRelaxed(T v = T()) noexcept : v_(v) {}
  PsxRelaxed(const PsxRelaxed&) = delete;
  PsxRelaxed& operator=(const PsxRelaxed& o) noexcept {
    store(o.load());
    return *this;
  }
  PsxRelaxed& operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }
  T load() const noexcept { return v_.load(std::memory_order_relaxed); }
  void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};
