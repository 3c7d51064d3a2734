// A small MIPS R3000A encoder for tests: constexpr helpers that return
// instruction words, registers by name, and a Program that collects words at
// a guest address so tests state programs as instructions, not hex.
//
//   using namespace mips;
//   Program p(0x80010000);
//   p << addiu(t0, zero, 5) << beq(t0, zero, 2) << nop() << sw(t0, 0, a0);
//   p.store_to(ram);  // little-endian words at p.origin's RAM offset
//
// Branch offsets are in instructions, relative to the delay slot (as the
// hardware counts); Program::to(label_pc) computes one from the current
// position. Jump targets are full guest addresses (only bits 2-27 are kept).
// Names that are C++ keywords get a trailing underscore: and_, or_, xor_,
// break_.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace mips {

enum Reg : uint32_t {
  zero, at, v0, v1, a0, a1, a2, a3,
  t0, t1, t2, t3, t4, t5, t6, t7,
  s0, s1, s2, s3, s4, s5, s6, s7,
  t8, t9, k0, k1, gp, sp, fp, ra,
};
constexpr Reg s8 = fp;

// COP0 register numbers.
enum Cop0 : uint32_t { c0_badvaddr = 8, c0_sr = 12, c0_cause = 13, c0_epc = 14, c0_prid = 15 };

// --- Raw formats -------------------------------------------------------------
constexpr uint32_t r_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
  return (op & 63u) << 26 | (rs & 31u) << 21 | (rt & 31u) << 16 | (rd & 31u) << 11 | (shamt & 31u) << 6 |
         (funct & 63u);
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
  return (op & 63u) << 26 | (rs & 31u) << 21 | (rt & 31u) << 16 | (uint32_t(imm) & 0xFFFFu);
}
constexpr uint32_t j_type(uint32_t op, uint32_t target) { return (op & 63u) << 26 | ((target >> 2) & 0x3FFFFFFu); }
constexpr uint32_t special(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
  return r_type(0, rs, rt, rd, shamt, funct);
}

// --- Shifts ----------------------------------------------------------------------
constexpr uint32_t sll(Reg rd, Reg rt, uint32_t sa) { return special(0, rt, rd, sa, 0x00); }
constexpr uint32_t srl(Reg rd, Reg rt, uint32_t sa) { return special(0, rt, rd, sa, 0x02); }
constexpr uint32_t sra(Reg rd, Reg rt, uint32_t sa) { return special(0, rt, rd, sa, 0x03); }
constexpr uint32_t sllv(Reg rd, Reg rt, Reg rs) { return special(rs, rt, rd, 0, 0x04); }
constexpr uint32_t srlv(Reg rd, Reg rt, Reg rs) { return special(rs, rt, rd, 0, 0x06); }
constexpr uint32_t srav(Reg rd, Reg rt, Reg rs) { return special(rs, rt, rd, 0, 0x07); }
constexpr uint32_t nop() { return 0; }

// --- Jumps through registers, system calls ----------------------------------------
constexpr uint32_t jr(Reg rs) { return special(rs, 0, 0, 0, 0x08); }
constexpr uint32_t jalr(Reg rd, Reg rs) { return special(rs, 0, rd, 0, 0x09); }
constexpr uint32_t jalr(Reg rs) { return jalr(ra, rs); }
constexpr uint32_t syscall(uint32_t code = 0) { return (code & 0xFFFFFu) << 6 | 0x0C; }
constexpr uint32_t break_(uint32_t code = 0) { return (code & 0xFFFFFu) << 6 | 0x0D; }

// --- HI/LO, multiply and divide ----------------------------------------------------
constexpr uint32_t mfhi(Reg rd) { return special(0, 0, rd, 0, 0x10); }
constexpr uint32_t mthi(Reg rs) { return special(rs, 0, 0, 0, 0x11); }
constexpr uint32_t mflo(Reg rd) { return special(0, 0, rd, 0, 0x12); }
constexpr uint32_t mtlo(Reg rs) { return special(rs, 0, 0, 0, 0x13); }
constexpr uint32_t mult(Reg rs, Reg rt) { return special(rs, rt, 0, 0, 0x18); }
constexpr uint32_t multu(Reg rs, Reg rt) { return special(rs, rt, 0, 0, 0x19); }
constexpr uint32_t div(Reg rs, Reg rt) { return special(rs, rt, 0, 0, 0x1A); }
constexpr uint32_t divu(Reg rs, Reg rt) { return special(rs, rt, 0, 0, 0x1B); }

// --- Three-register ALU ---------------------------------------------------------------
constexpr uint32_t add(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x20); }
constexpr uint32_t addu(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x21); }
constexpr uint32_t sub(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x22); }
constexpr uint32_t subu(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x23); }
constexpr uint32_t and_(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x24); }
constexpr uint32_t or_(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x25); }
constexpr uint32_t xor_(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x26); }
constexpr uint32_t nor(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x27); }
constexpr uint32_t slt(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x2A); }
constexpr uint32_t sltu(Reg rd, Reg rs, Reg rt) { return special(rs, rt, rd, 0, 0x2B); }
constexpr uint32_t move(Reg rd, Reg rs) { return addu(rd, rs, zero); }

// --- REGIMM branches (offset in instructions from the delay slot) ----------------------
constexpr uint32_t bltz(Reg rs, int32_t off) { return i_type(1, rs, 0x00, off); }
constexpr uint32_t bgez(Reg rs, int32_t off) { return i_type(1, rs, 0x01, off); }
constexpr uint32_t bltzal(Reg rs, int32_t off) { return i_type(1, rs, 0x10, off); }
constexpr uint32_t bgezal(Reg rs, int32_t off) { return i_type(1, rs, 0x11, off); }

// --- Jumps and branches ------------------------------------------------------------------
constexpr uint32_t j(uint32_t target) { return j_type(0x02, target); }
constexpr uint32_t jal(uint32_t target) { return j_type(0x03, target); }
constexpr uint32_t beq(Reg rs, Reg rt, int32_t off) { return i_type(0x04, rs, rt, off); }
constexpr uint32_t bne(Reg rs, Reg rt, int32_t off) { return i_type(0x05, rs, rt, off); }
constexpr uint32_t blez(Reg rs, int32_t off) { return i_type(0x06, rs, 0, off); }
constexpr uint32_t bgtz(Reg rs, int32_t off) { return i_type(0x07, rs, 0, off); }
constexpr uint32_t b(int32_t off) { return beq(zero, zero, off); }

// --- Immediate ALU ---------------------------------------------------------------------------
constexpr uint32_t addi(Reg rt, Reg rs, int32_t imm) { return i_type(0x08, rs, rt, imm); }
constexpr uint32_t addiu(Reg rt, Reg rs, int32_t imm) { return i_type(0x09, rs, rt, imm); }
constexpr uint32_t slti(Reg rt, Reg rs, int32_t imm) { return i_type(0x0A, rs, rt, imm); }
constexpr uint32_t sltiu(Reg rt, Reg rs, int32_t imm) { return i_type(0x0B, rs, rt, imm); }
constexpr uint32_t andi(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0C, rs, rt, int32_t(imm)); }
constexpr uint32_t ori(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0D, rs, rt, int32_t(imm)); }
constexpr uint32_t xori(Reg rt, Reg rs, uint32_t imm) { return i_type(0x0E, rs, rt, int32_t(imm)); }
constexpr uint32_t lui(Reg rt, uint32_t imm) { return i_type(0x0F, 0, rt, int32_t(imm)); }
constexpr uint32_t li_hi(uint32_t value) { return (value + 0x8000u) >> 16; }  // LUI half for an ADDIU pair

// --- Coprocessor 0 -----------------------------------------------------------------------------
constexpr uint32_t mfc0(Reg rt, uint32_t rd) { return r_type(0x10, 0x00, rt, rd, 0, 0); }
constexpr uint32_t cfc0(Reg rt, uint32_t rd) { return r_type(0x10, 0x02, rt, rd, 0, 0); }
constexpr uint32_t mtc0(Reg rt, uint32_t rd) { return r_type(0x10, 0x04, rt, rd, 0, 0); }
constexpr uint32_t ctc0(Reg rt, uint32_t rd) { return r_type(0x10, 0x06, rt, rd, 0, 0); }
constexpr uint32_t rfe() { return r_type(0x10, 0x10, 0, 0, 0, 0x10); }

// --- Coprocessor 2 (GTE) --------------------------------------------------------------------------
constexpr uint32_t mfc2(Reg rt, uint32_t rd) { return r_type(0x12, 0x00, rt, rd, 0, 0); }
constexpr uint32_t cfc2(Reg rt, uint32_t rd) { return r_type(0x12, 0x02, rt, rd, 0, 0); }
constexpr uint32_t mtc2(Reg rt, uint32_t rd) { return r_type(0x12, 0x04, rt, rd, 0, 0); }
constexpr uint32_t ctc2(Reg rt, uint32_t rd) { return r_type(0x12, 0x06, rt, rd, 0, 0); }
// A GTE command: the 25-bit command field (function in bits 0-5).
constexpr uint32_t cop2(uint32_t command) { return 0x12u << 26 | 1u << 25 | (command & 0x1FFFFFFu); }

// --- Loads and stores: op rt, offset(base) ---------------------------------------------------------
constexpr uint32_t lb(Reg rt, int32_t off, Reg base) { return i_type(0x20, base, rt, off); }
constexpr uint32_t lh(Reg rt, int32_t off, Reg base) { return i_type(0x21, base, rt, off); }
constexpr uint32_t lwl(Reg rt, int32_t off, Reg base) { return i_type(0x22, base, rt, off); }
constexpr uint32_t lw(Reg rt, int32_t off, Reg base) { return i_type(0x23, base, rt, off); }
constexpr uint32_t lbu(Reg rt, int32_t off, Reg base) { return i_type(0x24, base, rt, off); }
constexpr uint32_t lhu(Reg rt, int32_t off, Reg base) { return i_type(0x25, base, rt, off); }
constexpr uint32_t lwr(Reg rt, int32_t off, Reg base) { return i_type(0x26, base, rt, off); }
constexpr uint32_t sb(Reg rt, int32_t off, Reg base) { return i_type(0x28, base, rt, off); }
constexpr uint32_t sh(Reg rt, int32_t off, Reg base) { return i_type(0x29, base, rt, off); }
constexpr uint32_t swl(Reg rt, int32_t off, Reg base) { return i_type(0x2A, base, rt, off); }
constexpr uint32_t sw(Reg rt, int32_t off, Reg base) { return i_type(0x2B, base, rt, off); }
constexpr uint32_t swr(Reg rt, int32_t off, Reg base) { return i_type(0x2E, base, rt, off); }
// LWC2/SWC2 name a GTE data register.
constexpr uint32_t lwc2(uint32_t gte_reg, int32_t off, Reg base) { return i_type(0x32, base, gte_reg, off); }
constexpr uint32_t swc2(uint32_t gte_reg, int32_t off, Reg base) { return i_type(0x3A, base, gte_reg, off); }

// Words collected at a guest address.
struct Program {
  uint32_t origin;
  std::vector<uint32_t> words;

  explicit Program(uint32_t origin_address) : origin(origin_address) {}
  // Guest address of the next word.
  uint32_t here() const { return origin + uint32_t(words.size()) * 4u; }
  // Guest address of word i.
  uint32_t at(size_t i) const { return origin + uint32_t(i) * 4u; }
  // Branch offset from a branch placed next (at here()) to target.
  int32_t to(uint32_t target) const { return int32_t(target - (here() + 4u)) >> 2; }
  Program& operator<<(uint32_t word) {
    words.push_back(word);
    return *this;
  }
  Program& add(std::initializer_list<uint32_t> ws) {
    words.insert(words.end(), ws.begin(), ws.end());
    return *this;
  }
  // Loads a 32-bit constant with LUI + ORI.
  Program& li(Reg rt, uint32_t value) { return *this << lui(rt, value >> 16) << ori(rt, rt, value & 0xFFFFu); }
  // Copies the words, little-endian, into a 2 MiB RAM array at origin's RAM
  // offset (origin AND 0x1FFFFF).
  void store_to(uint8_t* ram) const {
    uint32_t off = origin & 0x1FFFFFu;
    for (uint32_t w : words) {
      std::memcpy(ram + (off & 0x1FFFFCu), &w, 4);
      off += 4;
    }
  }
};

}  // namespace mips
