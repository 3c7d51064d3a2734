// Fuzz target for the state container reader: the header check on the raw
// input, then a load of a valid container with the input set into one of its
// sections (see state_fuzz.h), so the section walk, inflation, the size
// checks, every device's reader, the apply step and the undo copy all see
// hostile bytes. A refused load must leave the machine as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "state/boot_state.h"
#include "state_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPUState* ctx = fuzz::state_machine();
  const std::vector<uint8_t>& base = fuzz::base_container();
  const uint32_t bios = memory_get_bios_checksum();
  char reason[256];
  boot_state_check_buffer(data, size, bios, fuzz::kStateEntry, reason, sizeof reason);

  const std::vector<uint8_t> buf = fuzz::splice_state(data, size);
  const fuzz::MachineDigest before = fuzz::machine_digest(ctx);
  if (boot_state_load_buffer(buf.data(), buf.size(), bios, fuzz::kStateEntry, ctx) == 1) {
    // Back to the base machine for the next input.
    if (boot_state_load_buffer(base.data(), base.size(), bios, fuzz::kStateEntry, ctx) != 1) std::abort();
  } else if (!(fuzz::machine_digest(ctx) == before)) {
    std::abort();  // a refused load changed the machine
  }
  return 0;
}
