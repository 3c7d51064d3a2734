// Determinism: whole-machine runs (the demo with scripted pad input, the
// BIOS boot with its shell intro, every guest test program) digested into
// what the guest can observe, and compared with recordings taken once from
// a known-good build (tests/support/recording.h): the CPU registers at every
// vblank, the cycle of every interrupt raised, delivered and DMA transfer
// completed, the SPU's output samples, and at the end the clock, the whole
// RAM and VRAM. Any change to the engines that is meant to be invisible to
// the guest must leave every recording as it is.
//
// The program's tests run these with the services connected, the console's
// own binary with the console alone: the same recordings hold for both.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/event_ring.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "support/guest_program.h"
#include "support/recording.h"
#include "support/spu_tap.h"
#include "support/temp_dir.h"

namespace kvtest::determinism {

// What a run is digested into.
struct Digests {
  Digest frames;   // per vblank: the clock and the CPU's registers
  Digest raises;   // per interrupt raised: the line and the clock
  Digest deliver;  // per interrupt delivered: the clock and the resume address
  Digest dma;      // per DMA completion: the channel, the clock, CHCR
  Digest spu;      // the SPU's output samples, rendered at every vblank
  SpuTap tap;
};
inline Digests* s_d = nullptr;

inline void on_raise(int irq) {
  const uint64_t cycle = psx_get_cycle_count();
  s_d->raises.put(irq);
  s_d->raises.put(cycle);
  ++s_d->raises.n;
}

inline void on_event(const EventRingRecord& r) {
  if (r.kind == EVENT_RING_DMA_DONE) {
    s_d->dma.put(r.detail);
    s_d->dma.put(r.cycle);
    s_d->dma.put(r.aux);
    ++s_d->dma.n;
  } else if (r.kind == EVENT_RING_IRQ_DELIVER) {
    s_d->deliver.put(r.cycle);
    s_d->deliver.put(r.aux);
    s_d->deliver.put(r.istat);
    s_d->deliver.put(r.imask);
    ++s_d->deliver.n;
  }
}

// The registers the guest sees: general, pc, hi/lo, COP0 and the GTE's.
inline void add_registers(Digest& d, const CPUState& c) { d.add(&c, offsetof(CPUState, read32)); }

// Pad 1 held over a range of vblanks after the demo's entry.
struct PadSpan {
  uint32_t from, to;
  uint16_t buttons;
};
// Start leaves the title; the scene then sees the d-pad and Cross.
inline constexpr PadSpan kDemoPads[] = {
    {120, 126, kPadStart},           {200, 280, kPadRight}, {280, 340, uint16_t(kPadDown | kPadCross)},
    {340, 420, kPadLeft},            {420, 480, kPadUp},    {520, 530, kPadCross},
};

enum class Kind { kDemo, kBoot, kProgram };

struct Workload {
  const char* name;  // the recording's name
  Kind kind;
  const char* program;  // guest test program (kProgram)
  uint32_t vblanks;     // after the entry; programs stop earlier when done
};

inline void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

inline const Workload kWorkloads[] = {
    {"demo", Kind::kDemo, nullptr, 600},
    {"bios_boot", Kind::kBoot, nullptr, 0},
    {"program_cpu", Kind::kProgram, "test_cpu", 600},
    {"program_exceptions", Kind::kProgram, "test_exceptions", 600},
    {"program_gpu", Kind::kProgram, "test_gpu", 600},
    {"program_gte", Kind::kProgram, "test_gte", 600},
    {"program_heap", Kind::kProgram, "test_heap", 600},
    {"program_rcnt", Kind::kProgram, "test_rcnt", 600},
    {"program_lib", Kind::kProgram, "test_lib", 600},
    {"program_kgpu", Kind::kProgram, "test_kgpu", 600},
    {"program_files", Kind::kProgram, "test_files", 600},
    {"program_exec", Kind::kProgram, "test_exec", 600},
    {"program_pads", Kind::kProgram, "test_pads", 300},
    {"program_cards", Kind::kProgram, "test_cards", 600},
    {"program_pgxp", Kind::kProgram, "test_pgxp", 300},
    {"program_wide", Kind::kProgram, "test_wide", 300},
};

class Determinism : public ::testing::TestWithParam<Workload> {
 protected:
  void TearDown() override {
    g_psx_irq_raise_tap = nullptr;
    g_event_ring_tap = nullptr;
    s_d = nullptr;
  }
};

// Runs the workload from the reset vector and compares its digests with its
// recording (or writes the recording, see support/recording.h).
inline void run_and_check(const Workload& w) {
  TempDir cards;
  DemoOptions o;
  o.boot_skip = w.kind == Kind::kBoot ? 0 : 1;
  if (w.kind == Kind::kProgram) o = guest_program_options(w.program, cards.path().string());

  Digests d;
  s_d = &d;
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start(o));
  m.host_frame = [&] {
    d.frames.put(psx_get_cycle_count());
    add_registers(d.frames, m.cpu());
    ++d.frames.n;
    d.tap.pump();
    d.spu.add(d.tap.pcm.data(), d.tap.pcm.size() * sizeof(int16_t));
    d.spu.n += d.tap.frames();
    d.tap.pcm.clear();
  };
  g_psx_irq_raise_tap = on_raise;
  g_event_ring_tap = on_event;

  std::string why;
  if (w.kind == Kind::kBoot) {
    why = m.boot_to_entry();
  } else {
    why = m.run(
        [&](DemoMachine& dm) {
          const uint32_t v = dm.vblanks_after_entry();
          if (w.kind == Kind::kDemo) {
            uint16_t held = 0;
            for (const PadSpan& s : kDemoPads)
              if (v >= s.from && v < s.to) held = s.buttons;
            sio_set_pad_state(pad_held(held));
            return false;
          }
          return guest_results_done();
        },
        w.vblanks);
  }
  g_psx_irq_raise_tap = nullptr;
  g_event_ring_tap = nullptr;

  Recording rec(w.name);
  rec.set("end", why);
  rec.set("vblanks_after_entry", m.vblanks_after_entry());
  rec.set("cycles", psx_get_cycle_count());
  Digest regs;
  add_registers(regs, m.cpu());
  rec.set("registers", regs);
  rec.set("frames", d.frames);
  rec.set("raises", d.raises);
  rec.set("deliveries", d.deliver);
  rec.set("dma", d.dma);
  rec.set("spu", d.spu);
  Digest ram;
  ram.add(memory_get_ram_ptr(), 0x200000);
  rec.set("ram", ram);
  Digest vram;
  vram.add(gpu_get_vram(), gpu_get_vram_bytes());
  rec.set("vram", vram);
  rec.check();
  if (w.kind == Kind::kDemo) {
    EXPECT_EQ(m.status().phase, uint32_t(DEMO_PHASE_SCENE)) << "the pads took it out of the title";
  }
  if (w.kind == Kind::kBoot) {
    EXPECT_EQ(why, "entry");
  }
}

}  // namespace kvtest::determinism
