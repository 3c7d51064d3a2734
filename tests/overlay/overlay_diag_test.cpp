/*
 * Runs the overlay loader on a fixture module and checks what its diagnostics report: the
 * fingerprint log, the native block list, the hot address, the address probe and the JSON writers.
 * The usual path is to put code in guest RAM, put the module with its manifest in a cache, start
 * the loader, dispatch, then compare counters and text with what those dispatches must have left.
 * The loader's counters are global, so an expected count holds only for the exact calls made
 * earlier in the same test. The large fingerprint file is checked through a block-wise scan.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::loader_fixture;
using kvtest::LoaderCache;
using kvtest::manifest_text;
using kvtest::ScopedEnv;

namespace {

// A file read through a buffer of 1 MiB: its first 4 KiB, its last bytes,
// its line feeds and whether each needle occurs. The tens of MiB of a full
// fingerprint file held whole took a page fault per 4 KiB.
struct FileScan {
  std::string head, tail;
  size_t lines = 0;
  std::vector<bool> found;
};
// A path that cannot be opened gives empty texts, no lines and false for every needle, since the
// loop never starts.
FileScan scan_file(const std::string& path, const std::vector<std::string>& needles) {
  FileScan f;
  f.found.assign(needles.size(), false);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::string window;  // the end of the text before, then this block
  while (in) {
    // The last read comes up short and fails the stream, but gcount still tells how many bytes
    // arrived, so they are handled before the loop ends.
    in.read(buf.data(), std::streamsize(buf.size()));
    const size_t n = size_t(in.gcount());
    if (n == 0) break;
    // Line feeds are counted in the block and not in the window, whose first bytes were counted
    // with the block before.
    for (const char *at = buf.data(), *end = at + n;
         (at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)))) != nullptr; ++at)
      ++f.lines;
    window.append(buf.data(), n);
    if (f.head.size() < 4096) f.head = window.substr(0, 4096);
    for (size_t i = 0; i < needles.size(); ++i) f.found[i] = f.found[i] || window.find(needles[i]) != std::string::npos;
    // A needle cut by a block border has at least one byte in the next block, so the 64 kept bytes
    // let the next search see it whole.
    window.erase(0, window.size() > 64 ? window.size() - 64 : 0);  // every needle is shorter
  }
  f.tail = window;
  return f;
}

constexpr uint32_t kEntry = kvtest::kPlainEntry;
constexpr uint32_t kPhys = kvtest::kPlainPhys;

class DiagTest : public kvtest::PlainLoaderTest {
 protected:
  // The mode is a global that the probe test sets to 1; left set, it would reach later tests in
  // the same process.
  void TearDown() override {
    kvtest::PlainLoaderTest::TearDown();
    g_psx_cps_mode = 0;
  }
  // The code must stand in RAM before the manifest is built, as the manifest's checksums describe
  // the bytes found there, and the module must be in the cache before init indexes it.
  void load_plain() {
    kvtest::put_plain_code();
    cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so",
               manifest_text(kvtest::kPlainFunc));
    cache_.init();
  }
};

}  // namespace

// 70000 records go into a log that keeps 65536, so seq 0 to 4463 are gone and 4464 is the oldest
// left (70000 - 65536).
TEST_F(DiagTest, FingerprintFileKeepsTheLast65536OldestFirst) {
  for (uint32_t i = 0; i < 70000; ++i) {
    ctx_.gpr[2] = i;
    OverlayRegsSnapshot in;
    overlay_regs_snap(&in, &ctx_);
    in.gpr[4] = i ^ 0x55u;
    overlay_fp_log(0x80010000u + i * 4, &in, &ctx_, static_cast<int>(i & 1));
  }
  kvtest::TempDir dir;
  const std::string path = (dir / "fp.json").string();
  EXPECT_EQ(overlay_loader_write_fp_file(path.c_str()), 65536);
  // The needles are the newest record, the last one overwritten and the address of seq 4464:
  // 0x80010000 + 4464 * 4 = 0x800145C0, of which 29 bits give 0x000145C0.
  const FileScan file =
      scan_file(path, {"{\"seq\":69999,", "{\"seq\":4463,", "\"addr\":\"0x000145C0\""});
  const std::string& text = file.head;
  EXPECT_EQ(text.rfind("[{\"seq\":4464,\"", 0), 0u);
  ASSERT_GE(file.tail.size(), 3u);
  EXPECT_EQ(file.tail.substr(file.tail.size() - 3), "}]\n");
  EXPECT_TRUE(file.found[0]) << "{\"seq\":69999,";
  EXPECT_FALSE(file.found[1]) << "{\"seq\":4463,";
  // Records are separated by ",\n"; the register lists hold 34 quoted words.
  EXPECT_EQ(file.lines, 65536u);
  const size_t first_in = text.find("\"in_regs\":[");
  const size_t first_out = text.find("],\"out_regs\":[");
  ASSERT_NE(first_out, std::string::npos);
  // A word is 12 characters, quotes and 0x included, and 33 commas part the 34 words: 408 + 33 =
  // 441 after the key.
  EXPECT_EQ(text.substr(first_in, first_out - first_in).size(), std::string("\"in_regs\":[").size() + 34 * 12 + 33);
  // addr is the 29-bit pc; in differs from out (a0 differs).
  EXPECT_TRUE(file.found[2]) << "seq 4464's addr";
  EXPECT_EQ(overlay_loader_write_fp_file((dir / "missing" / "fp.json").string().c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(DiagTest, FingerprintChecksumsCoverR1ToLo) {
  ctx_.gpr[31] = 0;
  OverlayRegsSnapshot in;
  overlay_regs_snap(&in, &ctx_);
  const uint32_t a = overlay_fp_log(0x80010000u, &in, &ctx_, 1);
  ctx_.gpr[0] = 0x1234;  // r0 is left out
  EXPECT_EQ(overlay_fp_log(0x80010000u, &in, &ctx_, 1), a);
  ctx_.lo = 1;
  EXPECT_NE(overlay_fp_log(0x80010000u, &in, &ctx_, 1), a);
  // All 33 words zero: CRC-32 of 132 zero bytes.
  std::vector<uint8_t> zeros(132, 0);
  EXPECT_EQ(a, crc32_compute(zeros.data(), zeros.size()));
}

// An add returns the length of the list after it, an address already there leaves the length
// alone, and a full list of 64 answers -1.
TEST_F(DiagTest, BlockListLimitsAndHitCounter) {
  EXPECT_EQ(overlay_loader_native_block_add(0x80010000u), 1);
  EXPECT_EQ(overlay_loader_native_block_add(0xA0010000u), 1);  // the same 29-bit address
  for (uint32_t i = 1; i < 64; ++i)
    EXPECT_EQ(overlay_loader_native_block_add(0x20000u + 0x1000u * i), static_cast<int>(i + 1));
  EXPECT_EQ(overlay_loader_native_block_add(0x00300000u), -1);
  EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 64);
  overlay_loader_native_block_clear();
  EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);

  load_plain();
  overlay_loader_native_block_add(kEntry);
  // A listed address is left to the interpreter although native code for it exists, and the
  // refusal is counted as a hit.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 0);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 0);
  EXPECT_EQ(overlay_loader_native_block_hits(), 2u);
  overlay_loader_native_block_clear();
  EXPECT_EQ(overlay_loader_native_block_hits(), 0u);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 1);
}

TEST_F(DiagTest, HotNativeIsTakenAndReset) {
  ScopedEnv perf("PSX_RUNTIME_PERF_DIAG", "1");
  load_plain();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 1);
  uint32_t addr = 0, count = 0;
  overlay_loader_take_hot_native(&addr, &count);
  EXPECT_EQ(addr, kPhys);
  EXPECT_EQ(count, 3u);
  overlay_loader_take_hot_native(&addr, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(addr, 0u);
}

TEST_F(DiagTest, ProbeWithoutCandidateAndWithOne) {
  load_plain();
  g_psx_cps_mode = 1;
  // The outputs start at values other than those expected, so one that is not written shows up.
  uint32_t addr = 0, found = 1;
  uint64_t count = 9;
  int index = 0, nranges = 0, validation = 0, outcome = 0, containing = 9;
  overlay_loader_cps_probe_set(0x80100000u);
  overlay_loader_cps_probe_get(&addr, &count, &found, &index, &nranges, &validation, &outcome, &containing);
  EXPECT_EQ(addr, 0x00100000u);
  EXPECT_EQ(count, 0u);
  // -2 says that no dispatch has met the probe since it was set, -1 that one did and found no
  // candidate.
  EXPECT_EQ(index, -2);
  EXPECT_EQ(outcome, -1);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80100000u), 0);
  overlay_loader_cps_probe_get(&addr, &count, &found, &index, &nranges, &validation, &outcome, &containing);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(nranges, -1);
  EXPECT_EQ(validation, -1);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(containing, 0);

  // Inside the registered function: found, validated and run.
  ASSERT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 1);
  overlay_loader_cps_probe_set(kEntry + 4);
  overlay_loader_set_native_exec(0);
  // The probe lies 4 bytes into the function, so found names the function's entry and not the
  // probed address; with native execution off the candidate passes validation and is still not
  // run.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry + 4), 0);
  overlay_loader_cps_probe_get(&addr, &count, &found, &index, &nranges, &validation, &outcome, &containing);
  EXPECT_EQ(found, kPhys);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(nranges, 1);
  EXPECT_EQ(validation, 1);
  EXPECT_EQ(outcome, 4);
  EXPECT_EQ(containing, 1);
  overlay_loader_set_native_exec(1);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry + 4), 1);
  overlay_loader_cps_probe_get(nullptr, &count, nullptr, nullptr, nullptr, nullptr, &outcome, nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(outcome, 2);

  // The shadow-diff gate refuses a candidate that has not graduated yet.
  overlay_loader_set_diff_mode(1);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, kEntry + 4), 0);
  overlay_loader_cps_probe_get(nullptr, &count, nullptr, nullptr, nullptr, &validation, &outcome, nullptr);
  overlay_loader_set_diff_mode(0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(validation, 1);
  EXPECT_EQ(outcome, 5);
}

TEST_F(DiagTest, StatusCountersAndJsonWriters) {
  load_plain();
  ASSERT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 1);
  int active = 0, valid = 0, regions = 0, copied = 0, found = 0;
  char root[8], game[64];
  uint32_t checked[4] = {}, last_crc = 0;
  overlay_loader_get_status(&active, &valid, &regions, root, sizeof root, game, sizeof game, checked, 4, &copied,
                            &last_crc, &found);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(regions, 1);
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(std::strlen(root), 7u);  // cut to the buffer, terminated
  EXPECT_STREQ(game, kvtest::kLoaderGame);
  EXPECT_EQ(found, 1);
  int modules = 0;
  uint64_t native = 0;
  uint32_t loads = 0;
  overlay_loader_get_counters(&modules, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &loads, nullptr);
  EXPECT_EQ(modules, 1);
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(native, 1u);

  char buf[4096];
  int n = overlay_loader_dump_candidates(buf, sizeof buf);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  EXPECT_EQ(std::string(buf).rfind("[{\"addr\":\"0x001F1000\",\"state\":0,\"nranges\":1,", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("\"match\":1"), std::string::npos);
  n = overlay_loader_dump_candidates_at(kEntry, buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("[{\"index\":0,", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("\"device_touch\":0}]"), std::string::npos);
  overlay_loader_dump_candidates_at(kEntry + 4, buf, sizeof buf);
  EXPECT_STREQ(buf, "[]");
  overlay_loader_dump_lazy_at(kEntry, buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("\"file\":\"001f1000_00000001.so\",\"funcs\":1,\"indexed\":1,\"loaded\":1"),
            std::string::npos)
      << buf;
  overlay_loader_dump_native_ring(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("{\"native_exec\":1,\"calls_total\":1,\"would_run\":0,", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("\"seq\":1,\"returned\":1}]}"), std::string::npos);

  // Margins: a buffer too small for one record still gets closed text.
  char small[100];
  EXPECT_EQ(overlay_loader_dump_candidates(small, sizeof small), 2);
  EXPECT_STREQ(small, "[]");
  // The first fields of the ring's text are already longer than 40 bytes, so the text is cut at 39
  // and terminated.
  EXPECT_EQ(overlay_loader_dump_native_ring(small, 40), 39);
  EXPECT_EQ(std::strlen(small), 39u);
  // Forty more calls lengthen the ring's text; whatever fits in 1000 bytes must still end in a
  // whole record and closed brackets.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(overlay_loader_dispatch(&ctx_, kEntry), 1);
  overlay_loader_dump_native_ring(buf, 1000);
  EXPECT_LE(std::strlen(buf), 999u);
  EXPECT_EQ(std::string(buf).substr(std::strlen(buf) - 3), "}]}");
}
