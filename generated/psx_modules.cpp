// The translated modules linked into this program: the registry of BIOS
// backends and the game module. A module linked here adds its backend row to
// the registry and points psx_game_module at its game record; none is linked
// yet, so the registry is empty and there is no game module.
#include "core/psx_bios_backend.h"
#include "core/psx_dispatch.h"

namespace {
const PsxBiosBackend* const k_registry[] = {nullptr};
}  // namespace

const PsxBiosBackend* const* psx_bios_registry = k_registry;
uint32_t psx_bios_registry_count = 0;

const PsxGameModule* psx_game_module = nullptr;
