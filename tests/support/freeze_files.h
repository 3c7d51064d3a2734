// The freeze watchdog's files as whole-program tests read them: the
// heartbeat file's ring and the freeze dumps a run left, each with the
// window it judged. A dump is written at the newest sample of its window,
// so its own ring ends with that window's 20 samples.
//
// The window tells whether the dump was due: one that began after the
// guest's first cycle and holds no rewind is judged by the frames the
// program made in it, and on a busy machine the program really can make
// fewer than ten in 1.9 s (slow frames). Such a dump is the machine's pace,
// not the watchdog's fault; a dump for a window that began before the first
// cycle, holds a rewind, or shows frames its kind does not name, is one.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kvtest {

struct HeartbeatPoint {
  long long frame, cycles;
};

// Every ring line's sample in `text` (a heartbeat file or a dump), oldest
// first.
inline std::vector<HeartbeatPoint> ring_points(const std::string& text) {
  std::vector<HeartbeatPoint> ring;
  for (size_t at = text.find("{\"wall\":"); at != std::string::npos; at = text.find("{\"wall\":", at + 1)) {
    const size_t f = text.find("\"frame\":", at), c = text.find("\"cyc\":", at);
    if (f == std::string::npos || c == std::string::npos) break;
    ring.push_back({std::atoll(text.c_str() + f + 8), std::atoll(text.c_str() + c + 6)});
  }
  return ring;
}

inline std::vector<HeartbeatPoint> heartbeat_ring(const std::filesystem::path& dir) {
  return ring_points(read_text(dir / "psx_freeze_heartbeat.json"));
}

// The newest sample's frame count, -1 while there is no heartbeat.
inline long long heartbeat_frame(const std::filesystem::path& dir) {
  const std::vector<HeartbeatPoint> ring = heartbeat_ring(dir);
  return ring.empty() ? -1 : ring.back().frame;
}

constexpr size_t kWatchdogWindow = 20;  // samples: the newest and the one 19 before

// The window ending at ring[newest] holds a sample whose frame counter or
// guest clock stands below the one before it: the machine was set back.
inline bool window_rewound(const std::vector<HeartbeatPoint>& ring, size_t newest) {
  for (size_t k = newest + 2 - kWatchdogWindow; k <= newest; ++k)
    if (ring[k].frame < ring[k - 1].frame || ring[k].cycles < ring[k - 1].cycles) return true;
  return false;
}

struct FreezeDumpSeen {
  std::string kind;  // "hard_freeze", "slow_frames", ...
  long long frame = -1;
  std::vector<HeartbeatPoint> ring;

  bool has_window() const { return ring.size() >= kWatchdogWindow; }
  const HeartbeatPoint& oldest() const { return ring[ring.size() - kWatchdogWindow]; }
  const HeartbeatPoint& newest() const { return ring.back(); }
  long long frames_made() const { return newest().frame - oldest().frame; }
  bool rewound() const { return window_rewound(ring, ring.size() - 1); }
  // Due on the program's own pace: a window after the guest's first cycle,
  // without a rewind, that made no frame (hard freeze) or fewer than ten
  // (slow frames).
  bool paced() const {
    if (!has_window() || oldest().cycles == 0 || rewound()) return false;
    return (kind == "hard_freeze" && frames_made() == 0) ||
           (kind == "slow_frames" && frames_made() > 0 && frames_made() < 10);
  }
  // "<kind> at frame <n>", with the figures of its window.
  std::string line() const {
    std::string s = kind + " at frame " + std::to_string(frame);
    if (!has_window()) return s + " (a ring of " + std::to_string(ring.size()) + " samples)";
    return s + " (window from frame " + std::to_string(oldest().frame) + ", cycle " +
           std::to_string(oldest().cycles) + ": " + std::to_string(frames_made()) + " frames" +
           (rewound() ? ", set back inside" : "") + ")";
  }
};

inline std::vector<FreezeDumpSeen> freeze_dumps_in(const std::filesystem::path& dir) {
  std::vector<FreezeDumpSeen> dumps;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
    const std::string text = read_text(e.path());
    FreezeDumpSeen d;
    const size_t k = text.find("\"wedge_kind_name\":\"");
    if (k != std::string::npos) d.kind = text.substr(k + 19, text.find('"', k + 19) - k - 19);
    const size_t f = text.find("\"frame_count\":");
    if (f != std::string::npos) d.frame = std::atoll(text.c_str() + f + 14);
    const size_t r = text.find("\"heartbeat_ring\":[");
    if (r != std::string::npos) d.ring = ring_points(text.substr(r, text.find("\n  ],", r) - r));
    dumps.push_back(std::move(d));
  }
  return dumps;
}

// One line() each; `paced` picks the dumps the program's pace explains
// (true) or the others (false).
inline std::string freeze_dump_lines(const std::vector<FreezeDumpSeen>& dumps, bool paced) {
  std::string s;
  for (const FreezeDumpSeen& d : dumps)
    if (d.paced() == paced) s += d.line() + "\n";
  return s;
}

// A run whose dumps include one of the program's own pace cannot tell what
// it judges: that dump used up its kind's only one, and later windows of
// the kind went unjudged. The skip's text, with the dumps; empty when there
// is none.
inline std::string paced_dumps_skip(const std::vector<FreezeDumpSeen>& dumps) {
  const std::string paced = freeze_dump_lines(dumps, true);
  if (paced.empty()) return "";
  return "the program made fewer than ten frames in a window that held no rewind (the machine's pace); its dump "
         "used up that kind's only one:\n" +
         paced;
}

}  // namespace kvtest
