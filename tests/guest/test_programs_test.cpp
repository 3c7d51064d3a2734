// The guest test programs as built: each PS-X EXE parses, stays below the
// result block and uses MIPS I only; each disc boots its program; and the
// expected result sequences (computed on the host from the programs'
// inputs) have the layout the programs write, with the values the R3000,
// the kernel and the GPU give at the places that matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ps1_exe_parser.h"
#include "guest/guest_disc.h"
#include "guest/guest_image.h"

extern "C" {
#include "guest/lib/result.h"
#include "guest/tests/cpu/expected.h"
#include "guest/tests/exceptions/expected.h"
#include "guest/tests/gpu/expected.h"
}

namespace {

using namespace guest_image;

// Checks the built guest programs from the outside and the result sequences they are compared
// with. The parameterized tests take the entries of kPrograms, check the executable's addresses
// and instructions, and read it back from both disc images as the boot loader would. The
// CpuExpected fixture computes the CPU sequence on the host and finds single results by their
// position, so its index helpers must follow the order in which cpu_expected writes. The exception
// and GPU tests check their sequences at fixed positions in the same way.
struct Program {
  const char* name;  // build name under guest/tests
  const char* file;  // name on its disc
};
// An entry here adds one run of both parameterized tests. The build name also becomes the test's
// name, so it must be unique and hold only letters, digits and underscores.
const Program kPrograms[] = {
    {"test_cpu", "CPU.EXE"}, {"test_exceptions", "EXC.EXE"}, {"test_gpu", "GPU.EXE"}, {"test_gte", "GTE.EXE"},
    {"test_pads", "PADS.EXE"}, {"test_rcnt", "RCNT.EXE"}, {"test_heap", "HEAP.EXE"},
    {"test_lib", "LIB.EXE"}, {"test_files", "FILES.EXE"}, {"test_cards", "CARDS.EXE"},
    {"test_exec", "EXEC.EXE"}, {"test_kgpu", "KGPU.EXE"},
    {"test_wide", "WIDE.EXE"}, {"test_sdk", "SDK.EXE"}, {"test_ktab", "KTAB.EXE"}, {"test_printf", "PRINTF.EXE"},
    {"test_log", "LOG.EXE"}, {"test_log_break", "LOGBRK.EXE"}};

std::string built(const std::string& name) { return KV_BUILD_DIR "/guest/tests/" + name; }

class TestProgram : public ::testing::TestWithParam<Program> {};

TEST_P(TestProgram, ExeStaysBelowTheResultBlock) {
  const Program& p = GetParam();
  std::string error;
  auto exe = Kestrovan::PS1ExeParser::parse_file(built(std::string(p.name) + ".exe"), error);
  ASSERT_TRUE(exe) << error;
  EXPECT_EQ(error, "");
  const auto& h = exe->header;
  EXPECT_EQ(h.t_addr, 0x80010000u);
  EXPECT_EQ(h.pc0, 0x80010000u);
  // The loaded image, and below it the b_addr range, must end at or before the result block, or
  // the program would overwrite its own results.
  EXPECT_LE(h.t_addr + h.t_size, RESULT_BLOCK_ADDR);
  EXPECT_LE(h.b_addr + h.b_size, RESULT_BLOCK_ADDR);
  auto elf = read_file(built(std::string(p.name) + ".elf"));
  // Entries read "address: word (what)", so the filter below, with its colon and spaces, matches
  // the word and not an address.
  auto bad = non_mips1_words(elf);
  // The SDK test runs one COP0 operation outside MIPS I on purpose.
  if (std::string(p.name) == "test_sdk")
    std::erase_if(bad, [](const std::string& w) { return w.find(": 43E26000 ") != std::string::npos; });
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(bad.empty()) << bad.front();
}

TEST_P(TestProgram, DiscBootsIt) {
  const Program& p = GetParam();
  for (const char* form : {"_disc.iso", "_disc.bin"}) {
    SCOPED_TRACE(form);
    auto disc = guest_disc::Disc::open(built(std::string(p.name) + form));
    auto cnf = disc.system_cnf();
    ASSERT_TRUE(cnf);
    EXPECT_EQ(std::string(cnf->boot), std::string("cdrom:\\") + p.file + ";1");
    EXPECT_EQ(cnf->stack, 0x801FFF00u);
    auto exe = disc.file(cnf->boot);
    ASSERT_TRUE(exe);
    // file() cuts the data to the size in the directory entry, so the padding of the last sector
    // does not disturb the comparison.
    EXPECT_EQ(*exe, read_file(built(std::string(p.name) + ".exe")));
  }
}

INSTANTIATE_TEST_SUITE_P(All, TestProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- CPU

class CpuExpected : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives cpu_expected the full result capacity, then cuts the vector to the words it reports.
    out.resize(RESULT_MAX_WORDS);
    n = cpu_expected(out.data(), uint32_t(out.size()));
    out.resize(n);
  }
  static constexpr uint32_t N = CPU_OPERAND_COUNT;
  // A value missing from cpu_operands fails the test and falls back to index 0, which keeps the
  // lookup inside the table. New cases must therefore use listed operands.
  static uint32_t op_index(uint32_t a) {
    for (uint32_t i = 0; i < N; i++)
      if (cpu_operands[i] == a) return i;
    ADD_FAILURE() << "no operand " << std::hex << a;
    return 0;
  }
  // Results are ordered by a, then b, then operation, so neighbouring words belong to the same
  // operand pair.
  uint32_t rr(int op, uint32_t a, uint32_t b) const {
    return out[(op_index(a) * N + op_index(b)) * CPU_RR_COUNT + op];
  }
  // hi (0) or lo (1) of a multiply or divide
  uint32_t md(int op, uint32_t a, uint32_t b, int lo) const {
    // This block follows all register operations and holds two words per operation, HI before LO.
    return out[N * N * CPU_RR_COUNT + ((op_index(a) * N + op_index(b)) * CPU_MD_COUNT + op) * 2 + lo];
  }
  // The immediate operations come third and have one operand, so N appears once in this part.
  uint32_t im(int op, uint32_t a) const { return out[N * N * (CPU_RR_COUNT + 2 * CPU_MD_COUNT) + op_index(a) * CPU_IM_COUNT + op]; }
  // The memory results start after the immediate block and three words for each add pair.
  size_t mem_base() const { return N * N * (CPU_RR_COUNT + 2 * CPU_MD_COUNT) + N * CPU_IM_COUNT + 3 * CPU_ADD_PAIR_COUNT; }
  std::vector<uint32_t> out;
  uint32_t n = 0;
};

TEST_F(CpuExpected, LayoutMatchesTheProgram) {
  // In order: LB/LBU, LH/LHU, LWL/LWR, unaligned words, SWL/SWR, SB and SH. ImmediatesAndMemory
  // steps through the same group sizes, so the two must change together.
  const uint32_t mem = 16 + 8 + 8 + 3 + 8 + 4 + 2;
  EXPECT_EQ(n, mem_base() + mem + std::size(cpu_expected_branch) + std::size(cpu_expected_delay));
  EXPECT_LE(n, RESULT_MAX_WORDS);
}

TEST_F(CpuExpected, RegisterOperations) {
  // Variable shifts use only the low five bits of the count: 0x20 shifts by 0 and leaves the value
  // as it is, while 0x1F shifts by 31. SLT and SLTU differ on 0x80000000, which is negative only
  // when signed.
  const struct {
    int op;
    uint32_t a, b, want;
  } cases[] = {
      {CPU_RR_ADDU, 0x7FFFFFFF, 1, 0x80000000}, {CPU_RR_SUBU, 0, 1, 0xFFFFFFFF},
      {CPU_RR_NOR, 0, 0, 0xFFFFFFFF},           {CPU_RR_SLT, 0x80000000, 0, 1},
      {CPU_RR_SLTU, 0x80000000, 0, 0},          {CPU_RR_SLLV, 1, 0x1F, 0x80000000},
      {CPU_RR_SLLV, 1, 0x20, 1},                {CPU_RR_SRAV, 0x80000000, 0x1F, 0xFFFFFFFF},
      {CPU_RR_SRLV, 0x80000000, 0x1F, 1},       {CPU_RR_SRAV, 0x80000000, 0x20, 0x80000000},
  };
  for (const auto& c : cases) EXPECT_EQ(rr(c.op, c.a, c.b), c.want) << c.op << " " << std::hex << c.a << " " << c.b;
}

TEST_F(CpuExpected, MultiplyAndDivide) {
  // Division does not trap. By zero, HI gets the dividend and LO is -1, or 1 for a negative signed
  // dividend. 0x80000000 / -1 gives 0x80000000 again with remainder 0. Signed quotients round
  // towards zero, so -7 / 32 is 0 with remainder -7.
  const struct {
    int op;
    uint32_t a, b, hi, lo;
  } cases[] = {
      {CPU_MD_MULT, 0x80000000, 0x80000000, 0x40000000, 0},
      {CPU_MD_MULT, 0xFFFFFFFF, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFF},
      {CPU_MD_MULTU, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 1},
      {CPU_MD_DIV, 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
      {CPU_MD_DIV, 0xFFFFFFF9, 0, 0xFFFFFFF9, 1},
      {CPU_MD_DIV, 1, 0, 1, 0xFFFFFFFF},
      {CPU_MD_DIV, 0, 0, 0, 0xFFFFFFFF},
      {CPU_MD_DIV, 0xFFFFFFF9, 0x00000020, 0xFFFFFFF9, 0},
      {CPU_MD_DIV, 0x12345678, 0xFFFFFFF9, 0x12345678 % 7, uint32_t(-(0x12345678 / 7))},
      {CPU_MD_DIVU, 0xFFFFFFF9, 0, 0xFFFFFFF9, 0xFFFFFFFF},
      {CPU_MD_DIVU, 0x80000000, 0xFFFFFFFF, 0x80000000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md(c.op, c.a, c.b, 0), c.hi) << c.op << " " << std::hex << c.a << " " << c.b;
    EXPECT_EQ(md(c.op, c.a, c.b, 1), c.lo) << c.op << " " << std::hex << c.a << " " << c.b;
  }
}

TEST_F(CpuExpected, ImmediatesAndMemory) {
  EXPECT_EQ(im(CPU_IM_SLTIU, 0x80000000), 1u) << "SLTIU compares with the sign-extended immediate";
  EXPECT_EQ(im(CPU_IM_SLTIU, 0xFFFFFFFF), 0u);
  EXPECT_EQ(im(CPU_IM_SLTIU, 0xFFFF8000), 0u);
  // A sign-extended immediate would have left 0xFFFF8F0F.
  EXPECT_EQ(im(CPU_IM_ANDI, 0xFFFFFFFF), 0x8F0Fu) << "ANDI zero-extends";
  EXPECT_EQ(im(CPU_IM_SRA31, 0x80000000), 0xFFFFFFFFu);
  EXPECT_EQ(im(CPU_IM_ADDIU_NEG, 0), 0xFFFFFFFFu);
  size_t m = mem_base();
  // The memory holds bytes 80 81 82 83 D4 E5 F6 from offset 0, so its first little-endian word is
  // 0x83828180.
  EXPECT_EQ(out[m + 0], 0xFFFFFF80u) << "LB of 0x80";
  EXPECT_EQ(out[m + 1], 0x80u) << "LBU of 0x80";
  EXPECT_EQ(out[m + 16], 0xFFFF8180u) << "LH at 0";
  EXPECT_EQ(out[m + 17], 0x8180u) << "LHU at 0";
  m += 24;
  // The register starts as 0xAABBCCDD. LWL at 0 replaces only its top byte with 0x80, and LWR at 3
  // only its lowest byte with 0x83. The opposite ends load the whole word.
  EXPECT_EQ(out[m + 0], 0x80BBCCDDu) << "LWL at 0";
  EXPECT_EQ(out[m + 1], 0x83828180u) << "LWR at 0";
  EXPECT_EQ(out[m + 6], 0x83828180u) << "LWL at 3";
  EXPECT_EQ(out[m + 7], 0xAABBCC83u) << "LWR at 3";
  m += 8;
  // An LWL/LWR pair joins bytes of two words: 81 82 83 from the first and D4 from the second.
  EXPECT_EQ(out[m + 0], 0xD4838281u) << "unaligned word at 1";
  EXPECT_EQ(out[m + 2], 0xF6E5D483u) << "unaligned word at 3";
  m += 3;
  // The stores write 0x11223344 over 0x83828180. SWL at 0 puts the top byte 0x11 into byte 0, and
  // SWR at 3 puts the low byte 0x44 into byte 3.
  EXPECT_EQ(out[m + 0], 0x83828111u) << "SWL at 0";
  EXPECT_EQ(out[m + 1], 0x11223344u) << "SWR at 0";
  EXPECT_EQ(out[m + 6], 0x11223344u) << "SWL at 3";
  EXPECT_EQ(out[m + 7], 0x44828180u) << "SWR at 3";
  m += 8;
  // Slots 0 to 3 are SB at those offsets, and slots 4 and 5 are SH at 0 and 2.
  EXPECT_EQ(out[m + 2], 0x83448180u) << "SB at 2";
  EXPECT_EQ(out[m + 5], 0x33448180u) << "SH at 2";
}

// --------------------------------------------------------- exceptions

TEST(ExceptionsExpected, OneWordPerResultWithTheCodesOfEachCase) {
  // The terms are the sizes of the result groups, and their running sums 8, 16, 23, 30 and 37 are
  // the indexes used below. Resizing a group moves all the later ones.
  EXPECT_EQ(EXC_EXPECTED_COUNT, 8u + 8 + 7 + 7 + 7 + 5 + 16 + 8);
  // Each handler case starts with (count 1, code): LW, LH, SW, SH, SYSCALL.
  const struct {
    size_t index;
    uint32_t code;
  } cases[] = {{8, 4}, {16, 4}, {23, 5}, {30, 5}, {37, 8}};
  // Code 4 is an address error on a load, 5 one on a store, and 8 a system call.
  for (const auto& c : cases) {
    EXPECT_EQ(exc_expected[c.index].value, 1u) << c.index;
    EXPECT_EQ(exc_expected[c.index + 1].value, c.code) << c.index;
    EXPECT_EQ(exc_expected[c.index + 2].value, 0u) << "EPC is the faulting instruction";
  }
}

// ----------------------------------------------------------------- GPU

TEST(GpuExpected, PixelsFollowTheColourRules) {
  std::vector<uint32_t> out(256);
  std::vector<const char*> what(256);
  uint32_t n = gpu_expected(out.data(), what.data(), uint32_t(out.size()));
  EXPECT_EQ(n, 76u) << "one word per pixel or register the program reads";
  // The low three bits of each component are dropped, giving 8, 16 and 24, and 8 + (16 << 5) + (24
  // << 10) is 0x6208.
  EXPECT_EQ(out[0], 0x6208u) << "(0x40, 0x80, 0xC0) in 15 bits";
  // 0x80 stands for 1.0, so 0x40 halves each component: 31 becomes 15, rounded down.
  EXPECT_EQ(gpu_modulate(0x7C1F, 0x40), 0x3C0Fu);
  EXPECT_EQ(gpu_modulate(0x03E0, 0x40), 0x01E0u);
  EXPECT_EQ(gpu_modulate(0x7FFF, 0x80), 0x7FFFu) << "0x80 leaves texels unchanged";
  EXPECT_EQ(gpu_clut4(0), 0u) << "CLUT entry 0 is the transparent colour";
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_NE(what[i], nullptr);
    // Words whose label contains "GPU" may use all 32 bits. The others are pixels and must fit in
    // 16.
    if (std::string(what[i]).find("GPU") == std::string::npos) {
      EXPECT_LE(out[i], 0xFFFFu) << what[i];
    }
  }
}

}  // namespace
