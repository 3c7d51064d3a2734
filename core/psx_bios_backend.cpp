// BIOS backend registry lookups and activation.
#include "core/psx_bios_backend.h"

#include <cstring>
#include <vector>

#include "core/bios_hle.h"

// Picks a BIOS backend by scanning the registry in row order, so the first match wins, and
// publishes the chosen one through these four globals. Activation takes any backend with an image
// and does not check that it is registered.
const PsxBiosBackend* psx_bios_active = nullptr;
PsxBiosImage psx_bios_image = {};
const PsxKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;

const PsxBiosBackend* psx_bios_find(const char* id) {
  if (!id) return nullptr;
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (!b || !b->image || !b->image->image_id) continue;
    if (std::strcmp(b->image->image_id, id) == 0) return b;
  }
  return nullptr;
}

const PsxBiosBackend* psx_bios_bundled() {
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (b && b->image && b->image->bundled) return b;
  }
  return nullptr;
}

int psx_bios_has_selectable() {
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (b && b->image && !b->image->bundled) return 1;
  }
  return 0;
}

// Only the pointer is stored, so b and its image must outlive the registry.
int psx_bios_register(const PsxBiosBackend* b) {
  if (!b || !b->image || !b->image->image_id) return 0;
  for (uint32_t i = 0; i < psx_bios_registry_count; ++i) {
    const PsxBiosBackend* r = psx_bios_registry[i];
    if (!r || !r->image) continue;
    if (r->image->image_id && std::strcmp(r->image->image_id, b->image->image_id) == 0) return 0;
    // Both must agree: an equal CRC-32 with a different size is still accepted.
    if (r->image->size == b->image->size && r->image->crc32 == b->image->crc32) return 0;
  }
  // Rebuilt from the current rows each time, so it also follows a registry
  // that was pointed elsewhere since the last registration.
  static std::vector<const PsxBiosBackend*> s_rows;
  // The registry may already point into s_rows, so the rows are copied before s_rows changes.
  // After the swap the previous array is freed on return, which invalidates saved pointers into it
  // but not the backends.
  std::vector<const PsxBiosBackend*> rows(psx_bios_registry, psx_bios_registry + psx_bios_registry_count);
  rows.push_back(b);
  s_rows.swap(rows);
  psx_bios_registry = s_rows.data();
  psx_bios_registry_count = static_cast<uint32_t>(s_rows.size());
  return 1;
}

int psx_bios_activate(const PsxBiosBackend* b) {
  if (!b || !b->image) return 0;
  // The copy is shallow: sha256 and image_id still point at the backend's strings.
  psx_bios_image = *b->image;
  psx_bios_active = b;
  psx_bios_kernel_bodies = b->kernel_bodies;
  psx_bios_kernel_body_count = static_cast<uint32_t>(b->kernel_body_count);
  psx_bios_hle_configure(0, 0);
  return 1;
}
