// The flat interface through which the plugins compiled into the program talk
// to the runtime: registration, queries about the game and the user's mod
// settings, guest memory through the full bus path, the two mod memory pools
// and the display geometry. Plain integers and texts only. Text results go
// into a caller's buffer of `capacity` bytes, always NUL-terminated, and are
// copied whole with the terminator or not at all. Nothing prints; a bad
// pointer or capacity answers 0. Main thread only, from plugin callbacks.
//
// The psx_mod_set_* setters of the same interface belong to the front end
// (frontend/frontend_control.h).
#pragma once
#include <cstdint>

extern "C" {

// --- Registration (1 registered, 0 refused) -----------------------------------
// Ids: 1 to 96 characters of a-z, 0-9, '-', '.', '_', not starting or ending
// with '.'. A callback of the same kind already registered under the id stays.
int psx_mod_register_activation_plugin(const char* id, void (*callback)());
int psx_mod_register_vblank_plugin(const char* id, void (*callback)());
// A callback run each time code at exactly `address` (no segment masking) is
// about to be interpreted. Refuses a null or empty id, address 0, a null
// callback and a second record with the same id and address.
using PsxModFunctionEntryCallback = void (*)(uint32_t* regs, uint32_t address);
int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, PsxModFunctionEntryCallback callback);
// The dispatcher's hook: calls every function-entry callback registered for
// exactly `address`, in registration order, with the CPU's 32 register words.
// Nothing when `regs` is null. Allocates nothing.
void psx_mod_function_entry(uint32_t* regs, uint32_t address);

// --- Queries -----------------------------------------------------------------------
// Nonzero once the game proper has started.
int psx_mod_game_started();
// The effective value of a selected package's feature option ("true"/"false",
// decimal digits or the chosen value); 1 when copied.
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t capacity);
// Inside an activation or vblank callback only: the path (UTF-8) the user
// selected for resource `resource_id` of the feature that listed the running
// plugin; 1 when copied.
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t capacity);

// --- Guest memory (every effect of a guest access) ------------------------------
uint8_t psx_mod_read_byte(uint32_t address);
uint16_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint8_t value);
void psx_mod_write_half(uint32_t address, uint16_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
// A word store that also marks the word as modified code, so its page is
// interpreted instead of run as compiled code.
void psx_mod_write_code_word(uint32_t address, uint32_t value);
// Zero-filled blocks that are never freed: the 1 MiB general pool from
// 0x9F000000 and the 1 MiB GPU-DMA pool from 0x80F00000. Alignment 0 means 1,
// otherwise a power of two up to 4096. 0 for length 0, a bad alignment or a
// full pool.
uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment);

// --- Display ---------------------------------------------------------------------
// The widescreen side margin in pixels the cull predicates use.
int psx_mod_widescreen_x_margin();
// Visible pixels (a multiple of 4 from 4 to 640) and lines of the display.
uint32_t psx_mod_display_width();
uint32_t psx_mod_display_height();

}  // extern "C"
