// Image warm-up: a background thread maps the small boot-text modules ahead
// of need, so that the region loader's own load of the same file later finds
// the library already mapped and costs the main thread little.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "platform/process.h"
#include "platform/shared_library.h"

namespace {

enum : int32_t { kWarmIdle = 0, kWarmQueued = 1, kWarmLoaded = 2, kWarmCancelled = 3, kWarmFailed = -1 };

struct WarmSlot {
  std::atomic<int32_t> state{kWarmIdle};
  std::atomic<platform::SharedLibrary*> library{nullptr};
};

struct WarmJob {
  int entry;
  std::string path;
};

WarmSlot s_image_warm[kOverlayCacheIdxCap];
std::atomic<int> s_warm_dropped{0};
std::atomic<int> s_warm_threads{0};
constexpr uint32_t kBootTextRegion = 0x00010000u;
constexpr int kWarmMaxFuncs = 8;

std::atomic<int> s_warm_abort{0};

void overlay_image_warm_main(std::vector<WarmJob> jobs, uint64_t not_before) {
  // Below the guest's priority: the warm-up only saves the main thread time.
  pthread_setname_np(pthread_self(), "kv-image-warm");
  platform::raise_thread_nice(platform::kBelowNormalNice);
  while (!s_warm_abort.load()) {
    const uint64_t now = overlay_loader_now_us();
    if (now >= not_before) break;
    const uint64_t wait = not_before - now;
    std::this_thread::sleep_for(std::chrono::microseconds(wait < 50000 ? wait : 50000));
  }
  for (const WarmJob& job : jobs) {
    WarmSlot& slot = s_image_warm[job.entry];
    if (!s_warm_abort.load() && slot.state.load() == kWarmQueued) {
      platform::SharedLibrary* lib = platform::shared_library_open(job.path);
      int32_t expected = kWarmQueued;
      if (lib) {
        slot.library.store(lib);
        if (slot.state.compare_exchange_strong(expected, kWarmLoaded)) {
          g_overlay_image_warm_loaded.fetch_add(1);
        } else {
          // Cancelled while loading: nobody will release this handle.
          slot.library.store(nullptr);
          platform::shared_library_close(lib);
          slot.state.store(kWarmIdle);
        }
      } else if (!slot.state.compare_exchange_strong(expected, kWarmFailed)) {
        slot.library.store(nullptr);
        slot.state.store(kWarmIdle);
      }
    }
    g_overlay_image_warm_pending.fetch_sub(1);
  }
  s_warm_threads.fetch_sub(1);
}

}  // namespace

std::atomic<int> g_overlay_image_warm_pending{0};
std::atomic<int> g_overlay_image_warm_loaded{0};

void overlay_image_warm_seed_boot_text() {
  if (!overlay_loader_env().image_warm || s_warm_dropped.load() || overlay_cand_count() >= kOverlayCandCap) return;
  std::vector<WarmJob> jobs;
  const int n = overlay_cache_entry_count();
  for (int i = 0; i < n && i < kOverlayCacheIdxCap; ++i) {
    const OverlayCacheEntry* c = overlay_cache_entry(i);
    if (!c || c->region != kBootTextRegion || c->suppressed || c->funcs < 1 || c->funcs > kWarmMaxFuncs) continue;
    int32_t idle = kWarmIdle;
    if (!s_image_warm[i].state.compare_exchange_strong(idle, kWarmQueued)) continue;
    jobs.push_back(WarmJob{i, c->path});
    g_overlay_image_warm_pending.fetch_add(1);
  }
  if (jobs.empty()) return;
  const std::vector<WarmJob> queued = jobs;
  s_warm_threads.fetch_add(1);
  try {
    std::thread(overlay_image_warm_main, std::move(jobs), overlay_loader_env().warm_not_before_us).detach();
  } catch (...) {
    s_warm_threads.fetch_sub(1);
    for (const WarmJob& job : queued) {
      g_overlay_image_warm_pending.fetch_sub(1);
      s_image_warm[job.entry].state.store(kWarmIdle);
    }
  }
}

void overlay_image_warm_cancel(int entry) {
  if (entry < 0 || entry >= kOverlayCacheIdxCap) return;
  int32_t queued = kWarmQueued;
  s_image_warm[entry].state.compare_exchange_strong(queued, kWarmCancelled);
}

void overlay_image_warm_release(int entry) {
  if (entry < 0 || entry >= kOverlayCacheIdxCap) return;
  WarmSlot& slot = s_image_warm[entry];
  if (slot.state.load() != kWarmLoaded) return;
  platform::SharedLibrary* lib = slot.library.exchange(nullptr);
  slot.state.store(kWarmIdle);
  if (lib) platform::shared_library_close(lib);
}

void overlay_image_warm_drop_all() {
  s_warm_dropped.store(1);
  for (int i = 0; i < kOverlayCacheIdxCap; ++i) {
    overlay_image_warm_cancel(i);
    overlay_image_warm_release(i);
  }
}

int overlay_image_warm_dropped() { return s_warm_dropped.load(); }

int overlay_image_warm_state(int entry) {
  return entry >= 0 && entry < kOverlayCacheIdxCap ? s_image_warm[entry].state.load() : 0;
}

int overlay_image_warm_threads() { return s_warm_threads.load(); }

void overlay_image_warm_reset_for_test() {
  s_warm_abort.store(1);
  while (s_warm_threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s_warm_abort.store(0);
  for (int i = 0; i < kOverlayCacheIdxCap; ++i) {
    platform::SharedLibrary* lib = s_image_warm[i].library.exchange(nullptr);
    if (lib) platform::shared_library_close(lib);
    s_image_warm[i].state.store(kWarmIdle);
  }
  s_warm_dropped.store(0);
  g_overlay_image_warm_pending.store(0);
  g_overlay_image_warm_loaded.store(0);
}
