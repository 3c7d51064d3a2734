/*
 * Implements the C-linkage calls by which plugins reach the runtime. Memory, pool and display
 * calls pass straight through to the core and GPU, whereas the two text queries read the shared
 * mod state and answer 0 until it holds a usable plan. A text query first empties the caller's
 * buffer, then checks its arguments, and copies last.
 */
#include "mods/mod_plugin_interface.h"

#include <cstring>
#include <string>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "mods/mod_runtime_state.h"

namespace {

// Copies `value` with its terminator when it is not empty and fits (the
// callers have already cleared the buffer's first byte).
int copy_out(const std::string& value, char* out, uint32_t capacity) {
  // The terminator counts towards the capacity: a buffer of 5 takes 4 characters. An empty value
  // also answers 0, so a caller cannot tell it from a failure.
  if (value.empty() || value.size() + 1 > capacity) return 0;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return 1;
}

bool has_plan() {
  const KestrovanV4::RuntimeMods& rt = KestrovanV4::state();
  return rt.initialized && rt.plan.ok;
}

}  // namespace

extern "C" {

int psx_mod_game_started() { return fntrace_is_game_started(); }

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t capacity) {
  // Done before the checks, so every 0 answer leaves a usable buffer holding an empty text.
  if (out && capacity) out[0] = '\0';
  if (!package_id || !feature_id || !option_id || !out || !capacity || !has_plan()) return 0;
  return copy_out(KestrovanV4::state().manager.feature_option_value(package_id, feature_id, option_id), out,
                  capacity);
}

int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t capacity) {
  if (out && capacity) out[0] = '\0';
  if (!resource_id || !*resource_id || !out || !capacity || !has_plan()) return 0;
  const KestrovanV4::RuntimeMods& rt = KestrovanV4::state();
  const KestrovanV4::ModResolution::Plugin* running = rt.current_plugin;
  if (!running) return 0;
  for (const KestrovanV4::ModResolution::Resource& r : rt.plan.resources) {
    // The id alone is not enough, since another package or feature may use the same one; the
    // running plugin's owner decides.
    if (r.package != running->package || r.feature != running->feature || r.id != resource_id) continue;
    // u8string may yield char8_t, depending on the language version, so the bytes are rebuilt as
    // plain characters.
    const std::u8string text = r.path.u8string();
    return copy_out(std::string(text.begin(), text.end()), out, capacity);
  }
  return 0;
}

uint8_t psx_mod_read_byte(uint32_t address) { return uint8_t(psx_read_byte(address)); }
uint16_t psx_mod_read_half(uint32_t address) { return uint16_t(psx_read_half(address)); }
uint32_t psx_mod_read_word(uint32_t address) { return psx_read_word(address); }
void psx_mod_write_byte(uint32_t address, uint8_t value) { psx_write_byte(address, value); }
void psx_mod_write_half(uint32_t address, uint16_t value) { psx_write_half(address, value); }
void psx_mod_write_word(uint32_t address, uint32_t value) { psx_write_word(address, value); }

void psx_mod_write_code_word(uint32_t address, uint32_t value) {
  psx_write_word(address, value);
  // The mask strips the segment bits, so 0x80010000 is marked as physical 0x00010000, for the 4
  // bytes just stored.
  dirty_ram_mark_executable_range(address & 0x1FFFFFFF, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment) {
  return psx_mod_memory_alloc(length, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment) {
  return psx_mod_gpu_dma_memory_alloc(length, alignment);
}

int psx_mod_widescreen_x_margin() { return psx_ws_x_margin(); }

uint32_t psx_mod_display_width() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return uint32_t(info.width);
}

uint32_t psx_mod_display_height() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return uint32_t(info.height);
}

}  // extern "C"
