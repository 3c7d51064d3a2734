// After the demo disc boots, the event ring's file dump is valid JSON and
// holds what the boot did: interrupt deliveries, DMA transfers, and the
// vblank's and the CD-ROM's scheduled and fired events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/event_ring.h"
#include "support/demo_machine.h"
#include "support/python3.h"

namespace {

namespace fs = std::filesystem;

TEST(EventRingDemo, DumpAfterTheDemoBootsIsValidJsonWithTheBootsEvents) {
  const fs::path dir = fs::temp_directory_path() / ("kv_event_ring_demo_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  kvtest::DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  event_ring_clear();
  const std::string why = m.run([](kvtest::DemoMachine& d) { return d.vblanks_after_entry() >= 10; }, 100000);
  m.stop();
  ASSERT_EQ(why, "stopped") << kvtest::DemoMachine::log_text();

  const fs::path dump = dir / "event_ring.json";
  const int n = event_ring_dump_file(dump.c_str());
  ASSERT_GT(n, 0);
  const fs::path script = dir / "check.py";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "import json, sys\n"
        "ev = json.load(open(sys.argv[1]))  # fails on anything that is not valid JSON\n"
        "assert len(ev) == int(sys.argv[2]), 'count'\n"
        "seq = [e['seq'] for e in ev]\n"
        "assert seq == sorted(seq), 'order'\n"
        "kd = {(e['kind'], e['detail']) for e in ev}\n"
        "kinds = {e['kind'] for e in ev}\n"
        "need = ['IRQ_DELIVER', 'DMA_KICK', 'DMA_DONE']\n"
        "missing = [k for k in need if k not in kinds]\n"
        "for k in [('ENQ', 16), ('DEQ', 16), ('ENQ', 17), ('ENQ', 18), ('DEQ', 19)]:\n"
        "    if k not in kd: missing.append(k)\n"
        "assert not missing, missing\n",
        f);
    std::fclose(f);
  }
  const std::string python = kvtest::python3_program();
  // One interpreter parses the dump (json.tool's parser, without writing it
  // out again) and checks what it holds.
  const std::string check =
      "'" + python + "' '" + script.string() + "' '" + dump.string() + "' " + std::to_string(n);
  EXPECT_EQ(std::system(check.c_str()), 0) << check;
  fs::remove_all(dir);
}

}  // namespace
