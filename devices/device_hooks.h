// Calls the devices make into the program around the console.
//
// The devices sit below the services and tools, so they never name them:
// each one installs its own members at start-up (the crash trace, the
// overlay capture, the debugger). A null member is off and costs one test
// of the pointer.
#pragma once
#include <cstdint>

struct DeviceHooks {
  // Stops emulation with `message`; must not return. Unset: the message goes
  // to stderr and the process exits with code 1.
  void (*fatal_halt)(const char* message);
  // A CD-ROM DMA into RAM is about to overwrite [addr, addr + len).
  void (*capture_before_dma)(uint32_t addr, uint32_t len);
  // A CD-ROM DMA has written `bytes` to [addr, addr + len).
  void (*capture_on_dma)(uint32_t addr, uint32_t len, const uint8_t* bytes);
  // Serial port: every 1024th access lets the debugger serve its clients.
  void (*sio_poll)();
  // Serial port: a register write (address, value, size in bytes).
  void (*sio_write_logged)(uint32_t addr, uint32_t value, uint32_t size);
};

extern DeviceHooks g_device_hooks;

// Calls the fatal hook, or reports and exits with code 1 when none is set.
[[noreturn]] void device_hook_fatal_halt(const char* message);
