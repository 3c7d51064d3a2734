// The guest entry and what follows when the top-level dispatch returns: the
// CPU context at the BIOS reset vector, the BIOS HLE plan, the host hotkeys,
// the rewind settings, the optional traces, the dispatch loop, then the exit
// trace, the ordered shutdown and the release of SDL.
//
// Environment: PSX_BIOS_HLE, PSX_BIOS_HLE_KEEP_INTRO (override the
// configuration), PSX_PARITY_TRACE, PSX_PARITY_TCB, PSX_PARITY_TRIGGER,
// PSX_PARITY_WATCH (up to 6 comma-separated addresses), PSX_DEVTRACE,
// PSX_EXIT_HALT (stop for inspection when the dispatch returns),
// PSX_LOAD_SLOT (0..11: stage that save-state slot's load), PSX_SAVE_SLOT_AT
// ("<frame>:<slot>": request that slot's save at that frame).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/startup_launch.h"

struct CPUState;

// Enters guest code and returns SDL_main's exit code (0) when the top-level
// dispatch returns.
int startup_enter_guest(const StartupLaunch& launch, const char* argv0);

// Writes the exit trace JSON for ctx to `path`; false when it cannot be
// opened (nothing is reported).
bool startup_write_exit_trace(CPUState* ctx, const char* path);

// Parses PSX_PARITY_WATCH's text: comma-separated numbers (base 0), empty
// pieces skipped, at most 6. Returns the count.
int startup_parse_parity_watch(const char* text, uint32_t out[6]);

// Loads the host hotkeys from "config.ini" beside the executable, else in the
// current directory, else the defaults. Returns the path used ("" for none).
const char* startup_load_hotkeys(const char* argv0);

// The PSX_EXIT_HALT stop message, naming the pc the dispatch returned with.
void startup_exit_halt_message(uint32_t pc, char* out, size_t size);

// PSX_LOAD_SLOT's slot: a decimal 0..11, else -1.
int startup_load_slot(const char* text);

// PSX_SAVE_SLOT_AT's "<frame>:<slot>" (a decimal frame that fits 64 bits, a
// slot 0..11): 1 and both values, else 0.
int startup_save_slot_at(const char* text, uint64_t* frame, int* slot);

// The warning line for a PSX_LOAD_SLOT or PSX_SAVE_SLOT_AT value (`name`)
// that is not used, naming the value and what it must be; "" for a usable,
// empty or absent value.
std::string startup_slot_env_warning(const char* name, const char* text);

// Save states and the rewind settings for a game with an entry pc, and the
// PSX_LOAD_SLOT request.
void startup_configure_save_states(const StartupLaunch& launch);

// Sets up the BIOS HLE plan and prints its lines.
void startup_configure_bios_hle(const StartupLaunch& launch);
