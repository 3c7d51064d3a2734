/*
 * Runs the guest: startup_enter_guest builds the one CPU context, configures the BIOS shortcuts,
 * hotkeys and save states, and gives the context to the scheduler. When the scheduler returns, it
 * writes an exit trace, prints the last counters and shuts the host down. The context is a local
 * variable there, and the debug server, netplay and self-check receive its address, so it has to
 * live as long as they use it. Save and load requests come from environment texts; the warning
 * builder uses the same parsers as the requests, so a text is reported as ignored exactly when it
 * is refused.
 */
#include "frontend/startup_guest.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interpreter.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_scheduler.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "frontend/startup_cpu.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_window.h"
#include "host/host_keymap.h"
#include "host/psx_rewind.h"
#include "platform/atomic_file.h"
#include "debug/debug_server.h"
#include "state/crash_trace.h"
#include "state/device_trace.h"
#include "state/parity_trace.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"
#include "state/psx_netplay.h"

namespace fs = std::filesystem;

// Writes JSON with the final registers, the newest trace records and the stack around sp. Because
// the text goes to a temporary file first, a failed write leaves an earlier trace at path intact.
bool startup_write_exit_trace(CPUState* ctx, const char* path) {
  // Through "<path>.tmp", created new, and a rename.
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  std::FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: WARNING: exit trace not written: %s\n", why.c_str());
    return false;
  }
  // By MIPS convention register 29 is the stack pointer and register 31 the return address.
  const uint32_t sp = ctx->gpr[29];
  std::fprintf(f,
               "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
               "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
               ctx->pc, ctx->gpr[31], sp, static_cast<unsigned long long>(g_fntrace_seq));
  const uint64_t seq = g_fntrace_seq;
  // Keeps the last 128 records, or fewer if fewer were made: a sequence of 1000 gives records 872
  // to 999, one of 50 gives 0 to 49. Without a ring the list stays empty.
  const uint64_t n = g_fntrace_ring ? (seq < 128 ? seq : 128) : 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t s = seq - n + i;
    // The mask wraps the sequence number into a ring of 4,194,304 entries, so record 4,194,305 is
    // found in slot 1. It has to match the size the ring is allocated with.
    const PsxFntraceRecord& r = g_fntrace_ring[s & 0x3FFFFF];
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                 static_cast<unsigned long long>(s), r.frame, r.target, r.ra, r.sp, r.a0, r.a1,
                 i + 1 < n ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"stack\": [\n");
  // Starts 16 words below the stack pointer, rounded down to a word: 0x801FFF02 gives 0x801FFEC0.
  // The 40 words then cover 64 bytes below the aligned pointer and 96 from it upward.
  const uint32_t start = (sp - 64) & ~3u;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t addr = start + 4 * i;
    // Without a read function the words are written as 0, so the list always has its 40 entries.
    const uint32_t val = ctx->read32 ? ctx->read32(addr) : 0;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, i + 1 < 40 ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  // The file must be finished before the rename makes it visible under its real name. If either
  // step fails, the temporary file is removed.
  if (!platform::finish_file(f) || !platform::rename_durable(tmp, path)) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Reads up to six comma-separated numbers and returns how many it stored; entries of out beyond
// that keep their old values. Base 0 accepts hex with 0x, octal with a leading 0, and decimal.
// Empty pieces are skipped, so "0x10,,32" stores 16 and 32 and returns 2.
int startup_parse_parity_watch(const char* text, uint32_t out[6]) {
  int count = 0;
  const char* p = text;
  while (p && *p && count < 6) {
    const char* comma = std::strchr(p, ',');
    const std::string piece = comma ? std::string(p, comma) : std::string(p);
    if (!piece.empty()) out[count++] = uint32_t(std::strtoul(piece.c_str(), nullptr, 0));
    if (!comma) break;
    p = comma + 1;
  }
  return count;
}

// Returns the path of the file used, or an empty text. The pointer refers to a static string, so
// it holds only until the next call.
const char* startup_load_hotkeys(const char* argv0) {
  static std::string used;
  std::error_code ec;
  used.clear();
  // The one beside the executable, else the one in the working folder; one
  // that is there but no file to read is said and passed over.
  const fs::path beside = exe_dir_from_argv(argv0) / "config.ini";
  const fs::path here = "config.ini";
  // When the program is started from its own folder both paths name one file; comparing them
  // normalised keeps it from being tried, and warned about, twice.
  const bool same = fs::absolute(here, ec).lexically_normal() == fs::absolute(beside, ec).lexically_normal();
  for (const fs::path* p : {&beside, same ? nullptr : &here}) {
    if (!p) break;
    if (fs::is_regular_file(*p, ec)) {
      used = p->string();
      break;
    }
    // symlink_status does not follow links, so a link whose target is gone still counts as there
    // and gets the warning, while a plain missing file stays silent.
    if (fs::symlink_status(*p, ec).type() != fs::file_type::not_found)
      std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; it is passed over\n", p->c_str(),
                   ec ? ec.message().c_str() : "not a regular file");
  }
  host_keymap_load(used.empty() ? nullptr : used.c_str());
  return used.c_str();
}

// Gathers the wishes (environment with the launch setting as default) and what the BIOS image
// offers, lets psx_bios_hle_plan weigh them, and configures only what the plan turned on. A wish
// the plan reports as missing is printed and the boot goes on.
void startup_configure_bios_hle(const StartupLaunch& L) {
  const char* image = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
  int in[6] = {};
  in[PSX_HLE_PLAN_IN_TIER_WANTED] = psx_bios_hle_env_wanted(std::getenv("PSX_BIOS_HLE"), L.bios_hle ? 1 : 0);
  in[PSX_HLE_PLAN_IN_KEEP_INTRO] =
      psx_bios_hle_env_wanted(std::getenv("PSX_BIOS_HLE_KEEP_INTRO"), L.bios_hle_keep_intro ? 1 : 0);
  in[PSX_HLE_PLAN_IN_BOOT_SKIP] = L.fast_boot ? 1 : 0;
  // A zero address in the image's description means it lacks that entry point, so each address is
  // reduced to a yes or no.
  in[PSX_HLE_PLAN_IN_HAS_DELIVER] = psx_bios_image.deliver_event_ret != 0;
  in[PSX_HLE_PLAN_IN_HAS_SHELL] = psx_bios_image.shell_entry_phys != 0;
  in[PSX_HLE_PLAN_IN_GAME_ENTRY] = L.entry_pc != 0;
  int out[4] = {};
  psx_bios_hle_plan(out, in);
  if (out[PSX_HLE_PLAN_OUT_TIER_MISSING]) {
    std::printf(PSX_HLE_TIER_MISSING_FMT, image);
  }
  if (out[PSX_HLE_PLAN_OUT_SKIP_MISSING]) {
    std::printf(PSX_HLE_SKIP_MISSING_FMT, image);
  }
  psx_bios_hle_configure(out[PSX_HLE_PLAN_OUT_TIER_ON], out[PSX_HLE_PLAN_OUT_SKIP_ON]);
  // Backend and boot mode are read back after the configuration, so the line reports what is in
  // force rather than what was wanted.
  std::printf("kestrovan: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
              psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image);
}

void startup_exit_halt_message(uint32_t pc, char* out, size_t size) {
  std::snprintf(out, size, "top-level dispatch returned PC=0x%08X (abnormal boot exit — inspect live)", pc);
}

namespace {

// The two failures are kept apart for the sake of the warning text; the parsers treat both as a
// refusal.
enum class Decimal { kOk, kNotDigits, kTooLarge };

// Reads [begin, end) as a whole run of decimal digits (no sign, no spaces).
template <typename T>
Decimal read_decimal(const char* begin, const char* end, T* out) {
  // from_chars skips no spaces and takes no plus sign, and for the unsigned types used here no
  // minus either. The result is meaningful only with kOk, since "12x" stores 12 and is still
  // refused.
  const auto [stop, ec] = std::from_chars(begin, end, *out);
  // Tested before the range, so an oversized number followed by other characters counts as not
  // digits. An empty range is an invalid argument and ends here too.
  if (ec == std::errc::invalid_argument || stop != end) return Decimal::kNotDigits;
  return ec == std::errc::result_out_of_range ? Decimal::kTooLarge : Decimal::kOk;
}

}  // namespace

// Returns the slot, or -1 for a null, empty or malformed text or a slot above 11: "11" gives 11,
// while "12", "-1" and " 3" give -1.
int startup_load_slot(const char* text) {
  if (!text || !*text) return -1;
  unsigned v = 0;
  if (read_decimal(text, text + std::strlen(text), &v) != Decimal::kOk || v > 11) return -1;
  return int(v);
}

// Reads "600:3" as frame 600, slot 3. Both outputs are written only after both halves were
// accepted, so on a return of 0 the caller's values are unchanged.
int startup_save_slot_at(const char* text, uint64_t* frame, int* slot) {
  if (!text || !*text || !frame || !slot) return 0;
  const char* colon = std::strchr(text, ':');
  uint64_t f = 0;
  if (!colon || read_decimal(text, colon, &f) != Decimal::kOk) return 0;
  // Everything after the first colon must be the slot, so "5:6:7" is refused because "6:7" is not
  // all digits.
  const int s = startup_load_slot(colon + 1);
  if (s < 0) return 0;
  *frame = f;
  *slot = s;
  return 1;
}

// Returns an empty text when the variable is unset, empty or acceptable, so the caller can print
// whatever is not empty.
std::string startup_slot_env_warning(const char* name, const char* text) {
  if (!name || !text || !*text) return {};
  // Shown as given, control characters as '?', a long text cut.
  auto shown = [](const char* t) {
    std::string out;
    for (const char* c = t; *c && out.size() < 64; ++c) out += (*c < 0x20 || *c == 0x7F) ? '?' : *c;
    return std::strlen(t) > 64 ? out + "..." : out;
  };
  // For a plain slot variable the whole text is the slot. For the save request it moves past the
  // colon once the frame is accepted, so "600:12" leads to a message about "12" alone.
  const char* slot_text = text;
  std::string why;
  if (std::strcmp(name, "PSX_SAVE_SLOT_AT") == 0) {
    const char* colon = std::strchr(text, ':');
    uint64_t frame = 0;
    const Decimal d = colon ? read_decimal(text, colon, &frame) : Decimal::kNotDigits;
    if (d == Decimal::kNotDigits)
      why = "the value must be <frame>:<slot>, a frame number, a colon and a save-state slot from 0 to 11";
    else if (d == Decimal::kTooLarge)
      why = "the frame number is too large";
    else
      slot_text = colon + 1;
  }
  if (why.empty() && startup_load_slot(slot_text) < 0)
    why = "\"" + shown(slot_text) + "\" is not a save-state slot (the slots are 0 to 11)";
  if (why.empty()) return {};
  return "kestrovan: WARNING: " + std::string(name) + "=" + shown(text) + " ignored: " + why;
}

// Called only with a known game entry, which goes into the identity of both save states and
// rewind, together with the BIOS checksum.
void startup_configure_save_states(const StartupLaunch& L) {
  // A game with a single disc uses scope 0; only a set of several discs is told apart by the
  // selected one.
  savestate_set_disc_scope(L.disc_count > 1 ? L.selected_disc : 0);
  const PsxBiosBackend* bundled = psx_bios_bundled();
  const bool shipped = bundled && psx_bios_active == bundled;
  savestate_configure(L.memcard_dir.c_str(), memory_get_bios_checksum(), L.entry_pc,
                      shipped ? "openbios" : "scph1001", bundled && bundled->image ? bundled->image->image_wordsum : 0);
  psx_rewind_set_enabled(g_rewind_enabled);
  psx_rewind_set_depth(g_rewind_depth);
  psx_rewind_set_interval(g_rewind_interval);
  psx_rewind_configure(memory_get_bios_checksum(), L.entry_pc);
  uint64_t save_frame = 0;
  int save_slot = -1;
  // The warnings come before the requests, so a refused text is explained even though the parsers
  // below just drop it.
  for (const char* name : {"PSX_SAVE_SLOT_AT", "PSX_LOAD_SLOT"})
    if (const std::string warning = startup_slot_env_warning(name, std::getenv(name)); !warning.empty())
      std::printf("%s\n", warning.c_str());
  std::fflush(stdout);
  if (startup_save_slot_at(std::getenv("PSX_SAVE_SLOT_AT"), &save_frame, &save_slot))
    savestate_request_save_at(save_frame, save_slot);
  const int slot = startup_load_slot(std::getenv("PSX_LOAD_SLOT"));
  if (slot < 0) return;
  // With netplay active the load is not requested at all. Otherwise it is only staged here, as the
  // guest has not started yet.
  if (psx_netplay_active())
    std::printf("kestrovan: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", slot);
  else if (savestate_request_load(slot))
    std::printf("kestrovan: PSX_LOAD_SLOT=%d staged\n", slot);
}

int startup_enter_guest(const StartupLaunch& L, const char* argv0) {
  CPUState ctx;  // the one guest context, for the whole run
  startup_init_cpu_context(&ctx);
  startup_configure_bios_hle(L);
  // 0xBFC00000 is the MIPS reset vector, where the BIOS ROM begins.
  ctx.pc = 0xBFC00000u;
  // Sets bit 22 of the status register, BEV, which points exceptions at the vectors in ROM, since
  // the BIOS has not yet put its own into RAM.
  ctx.cop0[PSX_COP0_SR] = 0x00400000u;
  startup_load_hotkeys(argv0);

  // Without a game entry there is nothing to tie a save state to, so the slot variables are not
  // even read.
  if (L.entry_pc != 0) startup_configure_save_states(L);

  // memory_set_sr_ptr and psx_irq_set_cause_ptr ran with the context's creation.
  psx_netplay_bind_guest_saves();
  debug_server_set_cpu(&ctx);
  // Only --debug-port starts the debug server (on 127.0.0.1 alone).
  if (L.debug_port > 0) debug_server_init(L.debug_port);
  psx_netplay_bind_cpu(&ctx);
  psx_selfcheck_init(&ctx, memory_get_bios_checksum(), L.entry_pc);

  std::printf("kestrovan runtime: executing from PC=0x%08X\n", ctx.pc);
  std::printf("kestrovan: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);

  if (startup_env_on("PSX_PARITY_TRACE")) {
    const char* tcb_s = std::getenv("PSX_PARITY_TCB");
    const char* trig_s = std::getenv("PSX_PARITY_TRIGGER");
    const uint32_t tcb = tcb_s && *tcb_s ? uint32_t(std::strtoul(tcb_s, nullptr, 0)) : 0xA000E35Cu;
    const uint32_t trig = trig_s && *trig_s ? uint32_t(std::strtoul(trig_s, nullptr, 0)) : 0x800CD3F8u;
    uint32_t watch[6] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
    int count = 6;
    // A given list replaces the defaults from the front, and count limits the trace to what was
    // parsed: two addresses leave the other four defaults unused.
    if (const char* w = std::getenv("PSX_PARITY_WATCH"); w && *w) count = startup_parse_parity_watch(w, watch);
    parity_trace_config(tcb, trig, 136, 0, watch, count);
    parity_trace_arm(1);
    std::printf("kestrovan: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trig, count);
  }
  // The parity trace also arms the device trace, so PSX_DEVTRACE is needed only to have the latter
  // alone.
  if (startup_env_on("PSX_PARITY_TRACE") || startup_env_on("PSX_DEVTRACE")) {
    device_trace_arm(1);
    std::printf("kestrovan: device-event trace ARMED\n");
  }
  std::fflush(stdout);

  // Blocks for the whole guest run; what follows reports how it ended.
  psx_scheduler_run(&ctx);

  // Written before the optional halt below, so the trace is on disk while the stopped process is
  // inspected. Its result is not used: a failed trace does not change the exit code.
  startup_write_exit_trace(&ctx, "psx_cps_exit_trace.json");
  if (startup_env_on("PSX_EXIT_HALT")) {
    char msg[128];
    startup_exit_halt_message(ctx.pc, msg, sizeof msg);
    psx_fatal_halt(msg);
  }
  std::printf("kestrovan runtime: execution completed, PC=0x%08X\n", ctx.pc);
  // Printed before the shutdown, while the run's counters still stand as the guest left them.
  std::printf("kestrovan runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
              "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
              static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
              static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc, g_slice_exit_reason,
              g_slice_exit_iter, unsigned(g_slice_exit_dispatchable), unsigned(g_slice_exit_dirty),
              unsigned(g_slice_exit_in_text), unsigned(g_slice_exit_want));
  std::fflush(stdout);
  shutdown_runtime();
  startup_release_sdl();
  return 0;
}
