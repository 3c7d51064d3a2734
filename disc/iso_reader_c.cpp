/*
 * Turns the opaque handle back into its ISOReader and forwards each call to it. After a successful
 * sector read the filled buffer goes to the patch_sector hook, when one is set, with 0 for user
 * data or 1 for a raw sector. A failed read never reaches the hook.
 */
#include "disc/iso_reader_c.h"

#include <new>
#include <string>

#include "disc/disc_hooks.h"
#include "disc/iso_reader.h"

namespace {
PS1::ISOReader* reader(void* handle) { return static_cast<PS1::ISOReader*>(handle); }
}  // namespace

extern "C" {

void* iso_open(const char* path) {
  if (!path) return nullptr;
  // Callers come through a C interface, so exceptions are stopped here and turned into a null
  // handle.
  try {
    auto* r = new PS1::ISOReader();
    if (r->Open(std::string(path))) return r;
    delete r;
  } catch (...) {
    // Out of memory or a file-system error: no disc.
  }
  return nullptr;
}

int iso_read_sector(void* handle, int lba, uint8_t* buffer) {
  if (!handle || !reader(handle)->ReadSector(uint32_t(lba), buffer)) return 0;
  if (g_disc_hooks.patch_sector) g_disc_hooks.patch_sector(uint32_t(lba), 0, buffer, int(PS1::kUserSectorBytes));
  return 1;
}

int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length) {
  // ReadRawSector takes no buffer size, so the length must be checked before it writes 2,352
  // bytes.
  if (!handle || length < int(PS1::kRawSectorBytes)) return 0;
  if (!reader(handle)->ReadRawSector(uint32_t(lba), buffer)) return 0;
  if (g_disc_hooks.patch_sector) g_disc_hooks.patch_sector(uint32_t(lba), 1, buffer, int(PS1::kRawSectorBytes));
  return 1;
}

int iso_sector_count(void* handle) { return handle ? int(reader(handle)->GetSectorCount()) : 0; }

int iso_track_count(void* handle) { return handle ? reader(handle)->TrackCount() : 1; }

int iso_track_start_lba(void* handle, int track) {
  return handle ? int(reader(handle)->TrackStartLBA(track)) : 0;
}

int iso_track_pregap_lba(void* handle, int track) {
  return handle ? int(reader(handle)->TrackPregapLBA(track)) : 0;
}

int iso_track_is_audio(void* handle, int track) {
  return handle && reader(handle)->TrackIsAudio(track) ? 1 : 0;
}

void iso_close(void* handle) {
  if (!handle) return;
  reader(handle)->Close();
  delete reader(handle);
}

}  // extern "C"
