// The records that describe a translated BIOS module, the registry of the
// modules linked into the program, and the activation of one of them.
//
// The registry and the records are constant data of the translated modules
// (generated/); the runtime only reads them. The start-up picks one backend
// (the bundled image, or the one whose image record matches the user's BIOS
// file) and activates it before the memory bus is initialised.
#pragma once
#include <cstdint>

struct CPUState;

// Description of the BIOS image a module was translated from.
struct PsxBiosImage {
  uint32_t kbless_ram_lo;      // start of the kernel window in RAM
  uint32_t kbless_ram_hi;      // end of the kernel window, exclusive
  uint32_t kbless_rom_off;     // ROM offset of the kernel's copy source
  uint32_t shell_entry_phys;   // physical shell entry; nonzero enables the boot skip
  uint32_t deliver_event_ret;  // anchor of the kernel-call HLE tier; 0 = none
  uint32_t size;               // image size in bytes
  uint32_t crc32;              // expected CRC-32 of the image
  uint32_t image_wordsum;      // expected wrap-around sum of its little-endian words
  const char* sha256;          // expected SHA-256, 64 lower-case hex digits
  const char* image_id;        // identifier of the image
  uint32_t bundled;            // nonzero for the image the system provides itself
};

// One row of a kernel body table: a kernel dispatch key and the RAM range
// [start, end) of the translated function that owns it. Sorted by key.
struct PsxKernelBody {
  uint32_t key;
  uint32_t start;
  uint32_t end;
};

// A translated BIOS module.
struct PsxBiosBackend {
  const PsxBiosImage* image;
  void (*dispatch)(CPUState* ctx, uint32_t addr);
  void (*dispatch_call)(CPUState* ctx, uint32_t addr, uint32_t ret);
  const PsxKernelBody* kernel_bodies;
  uint64_t kernel_body_count;
};

// The linked modules: psx_bios_registry_count rows; a row may be null.
extern const PsxBiosBackend* const* psx_bios_registry;
extern uint32_t psx_bios_registry_count;

// The active backend (null until activation), a copy of its image record and
// its kernel body table.
extern const PsxBiosBackend* psx_bios_active;
extern PsxBiosImage psx_bios_image;
extern const PsxKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;

// First row whose image's image_id equals id exactly; null for a null id or no
// match. Rows with a null backend, image or image_id are skipped.
const PsxBiosBackend* psx_bios_find(const char* id);
// First row whose image is bundled; null if none.
const PsxBiosBackend* psx_bios_bundled();
// 1 when some row's image is not bundled (a user's own image can be chosen).
int psx_bios_has_selectable();
// Adds b as the last row of the registry (a user's own image, described by a
// BIOS profile, beside the linked modules). Returns 1, or 0 with nothing
// changed when b, its image or its image_id is null, or when a row already has
// that image_id or an image of the same size and CRC-32. The registry then
// points at storage of its own; rows are never removed.
int psx_bios_register(const PsxBiosBackend* b);
// Makes b the active backend: copies its image record into psx_bios_image,
// installs its kernel body table and switches both BIOS HLE shortcuts off.
// Returns 1, or 0 with nothing changed when b or its image is null.
int psx_bios_activate(const PsxBiosBackend* b);
