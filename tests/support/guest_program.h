// A guest test program of guest/tests booted from its own disc through the
// stand-in, on the whole machine of the demo's end-to-end runs, with its
// result block (guest/lib/result.h) read back from RAM.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/demo_machine.h"

extern "C" {
#include "guest/lib/result.h"
}

namespace kvtest {

inline DemoOptions guest_program_options(const std::string& name, const std::string& card_dir = {}) {
  DemoOptions o;
  o.dir = std::string(KV_BUILD_DIR) + "/guest/tests/";
  // These outlive the options: DemoOptions keeps pointers.
  static std::string exe, image;
  exe = name + ".exe";
  image = name + "_disc.cue";
  o.exe = exe.c_str();
  o.image = image.c_str();
  o.card_dir = card_dir;
  return o;
}

inline const result_block& guest_results() {
  return *reinterpret_cast<const result_block*>(memory_get_ram_ptr() + RESULT_BLOCK_PHYS);
}
inline bool guest_results_done() {
  const result_block& r = guest_results();
  return r.magic == RESULT_MAGIC && r.state == RESULT_DONE;
}
inline std::vector<uint32_t> guest_result_words() {
  const result_block& r = guest_results();
  const uint32_t n = r.count < RESULT_MAX_WORDS ? r.count : RESULT_MAX_WORDS;
  return std::vector<uint32_t>(r.words, r.words + n);
}

// One expected word of a result block: its index, value and meaning.
struct ResultWord {
  int index;
  uint32_t want;
  const char* what;
};

inline void expect_result_words(const std::vector<uint32_t>& w, const std::vector<ResultWord>& cases) {
  for (const auto& c : cases) {
    ASSERT_LT(size_t(c.index), w.size());
    EXPECT_EQ(w[c.index], c.want) << std::hex << c.what;
  }
}

}  // namespace kvtest

namespace kvtest {

// Boots the program and runs it until its result block says done (or the
// vblanks run out); returns why the run ended ("stopped" when done).
// `after_start` runs once the machine is powered on, before the boot.
inline std::string run_guest_program(const std::string& name, uint32_t max_vblanks = 30 * kVblanksPerSecond,
                                     const std::string& card_dir = {},
                                     const std::function<void()>& after_start = {}) {
  DemoMachine m;
  m.start(guest_program_options(name, card_dir));
  if (::testing::Test::HasFatalFailure()) return "start failed";
  if (after_start) after_start();
  return m.run([](DemoMachine&) { return guest_results_done(); }, max_vblanks);
}

}  // namespace kvtest
