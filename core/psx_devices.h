// The device services the clock's scheduler and the interrupt controller
// call, gathered in one table so that every call site goes through the same
// entries and tests can put recording devices in their place.
//
// The scheduler calls the distance queries and the advances in the order of
// the fields below. Distances are unsigned cycle counts: 0xFFFFFFFF means no
// event, 0 due now. The table is read only when the scheduler runs (at most
// every 16,384 cycles, or at a device event), never per instruction.
#pragma once
#include <cstdint>

struct PsxDeviceServices {
  // Distances, in the scheduler's order.
  uint32_t (*cycles_to_vblank)();
  uint32_t (*timers_cycles_to_irq)(uint32_t mask);
  uint32_t (*cdrom_cycles_to_irq)(uint32_t mask);
  uint32_t (*dma_cycles_to_internal_event)();
  uint32_t (*sio_cycles_to_irq)(uint32_t mask);
  uint32_t (*spu_sample_event_cycles_to_next)();
  // One device step, in this order.
  void (*sio_advance)(uint32_t cycles);
  void (*cdrom_advance)(uint32_t cycles);
  void (*dma_advance)(uint32_t cycles);
  void (*timers_advance)(uint32_t cycles);
  void (*interrupts_advance_cycles)(uint32_t cycles);
  void (*spu_sample_event_service)();
  // The vblank service between steps.
  void (*service_scheduled_events)();
  // What the interrupt controller asks of the devices.
  uint32_t (*dma_cycles_to_irq)(uint32_t mask);
  int (*sio_get_seq)();
  int (*sio_card_protocol_active)();
  uint32_t (*spu_ctrl_read)();
  // What idle-loop skipping asks: the next DMA completion that raises
  // interrupt 3.
  uint32_t (*dma_cycles_to_deliverable_irq)(uint32_t mask);
};

// The table in use; starts as psx_devices_default().
extern PsxDeviceServices g_psx_devices;
// The devices' own services.
PsxDeviceServices psx_devices_default();

// Raised by everything that can change what timers_cycles_to_irq,
// cdrom_cycles_to_irq, dma_cycles_to_internal_event or sio_cycles_to_irq
// answer without the clock moving: every device step, every I/O access but
// the drive's pure status and flag reads, and the devices' own resets,
// snapshot loads and host-side changes. While it and the clock stand still
// the scheduler reuses the distances it last asked (core/psx_cycles.cpp).
extern uint64_t g_psx_devices_gen;
inline void psx_devices_changed() { ++g_psx_devices_gen; }
