// The device services table.
#include "core/psx_devices.h"

#include "core/interrupts.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"

namespace {
// Binds the scheduler's table to the device functions by position, so this list must follow the
// field order of PsxDeviceServices; many entries share a signature, and a swapped pair would still
// compile.
constexpr PsxDeviceServices kDefault = {
    interrupts_cycles_to_vblank,
    timers_cycles_to_irq,
    cdrom_cycles_to_irq,
    dma_cycles_to_internal_event,
    sio_cycles_to_irq,
    psx_spu_sample_event_cycles_to_next,
    sio_advance,
    cdrom_advance,
    dma_advance,
    timers_advance_held,
    interrupts_advance_cycles,
    psx_spu_sample_event_service,
    interrupts_service_scheduled_events,
    dma_cycles_to_irq,
    sio_get_seq,
    sio_card_protocol_active,
    spu_ctrl_read,
    dma_cycles_to_deliverable_irq,
};
}  // namespace

// Returned by value, so changing the result leaves kDefault intact; assigning it to g_psx_devices
// undoes replaced entries.
PsxDeviceServices psx_devices_default() { return kDefault; }

// At 64 bits the count does not wrap in practice, so a remembered value cannot come round again.
uint64_t g_psx_devices_gen = 0;

// Constant-initialised, so it is valid before any constructor runs.
PsxDeviceServices g_psx_devices = kDefault;
