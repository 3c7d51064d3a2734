// Calls the GPU makes into the program around the console.
//
// The GPU sits below the services and tools, so it never names them: each
// one installs its own members at start-up (the debugger, the crash trace,
// the text translation, the mod runtime, netplay). A null member is off and
// costs one test of the pointer.
#pragma once
#include <cstdint>

struct CPUState;

struct GpuHooks {
  // Stops emulation with `message`; must not return. Unset: the message goes
  // to stderr and the process exits with code 1.
  void (*fatal_halt)(const char* message);
  // A CPU-to-VRAM upload of the rectangle x, y, w, h has landed.
  void (*vram_uploaded)(int x, int y, int w, int h);
  // Once per vblank, before the vblank interrupt is raised.
  void (*on_vblank)();
  // Non-zero while a netplay session runs (presents then wait for a flush).
  int (*netplay_active)();
  // The last basic-block pc netplay's rollback saw, 0 for none.
  uint32_t (*netplay_sticky_pc)();
  // The guest CPU the diagnostics read registers from; null: none.
  const CPUState* cpu;
};

extern GpuHooks g_gpu_hooks;

// Calls the fatal hook, or reports and exits with code 1 when none is set.
[[noreturn]] void gpu_hook_fatal_halt(const char* message);
