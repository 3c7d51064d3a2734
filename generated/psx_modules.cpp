// The modules linked into this program: the registry of BIOS backends and
// the game module. No translation is linked; the interpreting stand-in
// (generated/psx_standin.h) provides the bundled image's backend and the game
// module record.
#include "core/psx_bios_backend.h"
#include "core/psx_dispatch.h"
#include "generated/psx_standin.h"

namespace {
const PsxBiosBackend* const k_registry[] = {&psx_standin_bios_backend};
}  // namespace

const PsxBiosBackend* const* psx_bios_registry = k_registry;
uint32_t psx_bios_registry_count = 1;

const PsxGameModule* psx_game_module = &psx_standin_game_module;
