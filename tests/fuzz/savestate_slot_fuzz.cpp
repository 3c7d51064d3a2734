// Fuzz target for a slot load as the program makes it: the slot file holds a
// valid container with the input set into one of its sections (or the input
// itself, see state_fuzz.h), a load of the slot is requested and the poll
// performs it. A load either resumes (the scheduler's long jump) or fails; a
// failed one must leave the running machine as it was, by its digest.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/psx_scheduler.h"
#include "fuzz_files.h"
#include "state/boot_state.h"
#include "state/savestate.h"
#include "state_fuzz.h"

namespace {

const char* slot_file() {
  static char path[1024];
  static bool ready = false;
  if (!ready) {
    savestate_reset();
    savestate_configure(fuzz::dir().c_str(), memory_get_bios_checksum(), fuzz::kStateEntry, "scph1001", 0);
    if (!savestate_slot_path(0, path, sizeof path)) std::abort();
    ready = true;
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPUState* ctx = fuzz::state_machine();
  const std::vector<uint8_t>& base = fuzz::base_container();
  const char* path = slot_file();
  const std::vector<uint8_t> bytes = fuzz::splice_state(data, size);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  const fuzz::MachineDigest before = fuzz::machine_digest(ctx);
  if (savestate_request_load(0) != 1) std::abort();
  // volatile: set on the longjmp path, read after it.
  volatile bool resumed = false;
  if (setjmp(g_scheduler_jmpbuf) == 0)
    savestate_poll(ctx, 0);
  else
    resumed = true;
  g_sched_escape = PsxSchedEscape{};
  psx_scheduler_top_level_resume_clear();
  const int failed = savestate_take_load_failed();
  const int completed = savestate_take_load_completed();
  if (failed) {
    if (resumed || completed || !(fuzz::machine_digest(ctx) == before)) std::abort();
  } else {
    if (!resumed || !completed) std::abort();
    if (boot_state_load_buffer(base.data(), base.size(), memory_get_bios_checksum(), fuzz::kStateEntry, ctx) != 1)
      std::abort();
  }
  return 0;
}
