// Runs the GTE vector cases of gte_vectors.txt: register moves and commands
// on a CPU context, checked through the read rules and the stored words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "devices/gte.h"

namespace {

// The position in each table is the register number, which parse_register relies on; the order
// must not change.
const char* const kDataNames[32] = {
    "VXY0", "VZ0",  "VXY1", "VZ1",  "VXY2", "VZ2",  "RGBC", "OTZ",  "IR0",  "IR1", "IR2",
    "IR3",  "SXY0", "SXY1", "SXY2", "SXYP", "SZ0",  "SZ1",  "SZ2",  "SZ3",  "RGB0", "RGB1",
    "RGB2", "RES1", "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR"};
const char* const kCtrlNames[32] = {
    "RT11RT12", "RT13RT21", "RT22RT23", "RT31RT32", "RT33",   "TRX",    "TRY",    "TRZ",
    "L11L12",   "L13L21",   "L22L23",   "L31L32",   "L33",    "RBK",    "GBK",    "BBK",
    "LR1LR2",   "LR3LG1",   "LG2LG3",   "LB1LB2",   "LB3",    "RFC",    "GFC",    "BFC",
    "OFX",      "OFY",      "H",        "DQA",      "DQB",    "ZSF3",   "ZSF4",   "FLAG"};

// Pairs a mnemonic with its function number, the low six bits of the command word.
struct Command {
  const char* name;
  uint32_t fn;
};
const Command kCommands[] = {
    {"RTPS", 0x01},  {"NCLIP", 0x06}, {"OP", 0x0C},    {"DPCS", 0x10},  {"INTPL", 0x11}, {"MVMVA", 0x12},
    {"NCDS", 0x13},  {"CDP", 0x14},   {"NCDT", 0x16},  {"NCCS", 0x1B},  {"CC", 0x1C},    {"NCS", 0x1E},
    {"NCT", 0x20},   {"SQR", 0x28},   {"DCPL", 0x29},  {"DPCT", 0x2A},  {"AVSZ3", 0x2D}, {"AVSZ4", 0x2E},
    {"RTPT", 0x30},  {"GPF", 0x3D},   {"GPL", 0x3E},   {"NCCT", 0x3F},
};

// Set and Expect go through the register write and read rules. Poke and Stored touch the raw
// context words, so a case can plant a non-canonical word or check the exact stored form.
enum class Op { Set, Poke, Cop2, Expect, Stored };

// The file line is kept for failure messages. For Cop2, value is the whole command word and ctrl
// and reg go unused.
struct Step {
  int line;
  Op op;
  bool ctrl;     // control bank
  uint32_t reg;  // register number
  uint32_t value;
};

struct Case {
  std::string name;
  int line;
  std::vector<Step> steps;
};

bool parse_value(const std::string& text, uint32_t* out) {
  // strtoll reads an empty text as 0 and leaves end at the terminator, so it would pass the check
  // below as a valid number.
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 takes decimal, 0x and octal forms, so 010 is 8. The 64-bit result holds any 32-bit word
  // as well as negatives; narrowing turns -1 into 0xFFFFFFFF.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = uint32_t(v);
  return true;
}

bool parse_register(const std::string& name, bool* ctrl, uint32_t* reg) {
  for (uint32_t i = 0; i < 32; ++i) {
    if (name == kDataNames[i]) return *ctrl = false, *reg = i, true;
    if (name == kCtrlNames[i]) return *ctrl = true, *reg = i, true;
  }
  // Numeric form: d9 is data register 9 and c31 is control register 31. The number is not bounded
  // here; load_cases does that for the raw steps.
  if (name.size() > 1 && (name[0] == 'd' || name[0] == 'c')) {
    *ctrl = name[0] == 'c';
    return parse_value(name.substr(1), reg);
  }
  return false;
}

// The command word from a mnemonic (or number) and its field settings.
bool parse_command(std::istringstream& in, uint32_t* out) {
  std::string word;
  in >> word;
  uint32_t cmd = 0;
  bool known = false;
  for (const Command& c : kCommands)
    if (word == c.name) cmd = c.fn, known = true;
  // A plain number is taken as the starting command word and may already carry flag bits.
  if (!known && !parse_value(word, &cmd)) return false;
  while (in >> word) {
    const size_t eq = word.find('=');
    uint32_t v;
    if (eq == std::string::npos || !parse_value(word.substr(eq + 1), &v)) return false;
    const std::string field = word.substr(0, eq);
    // Each value is masked to its field width and ORed in, so sf=0 cannot clear a bit that a
    // numeric word already has. For example, MVMVA sf=1 mx=2 v=1 cv=3 gives 0x12 + 0x80000 +
    // 0x40000 + 0x8000 + 0x6000 = 0xCE012.
    if (field == "sf") cmd |= (v & 1) << 19;
    else if (field == "lm") cmd |= (v & 1) << 10;
    else if (field == "mx") cmd |= (v & 3) << 17;
    else if (field == "v") cmd |= (v & 3) << 15;
    else if (field == "cv") cmd |= (v & 3) << 13;
    else return false;
  }
  *out = cmd;
  return true;
}

std::vector<Case> load_cases(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream f(path);
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return cases;
  }
  std::string line;
  // Points into the vector, which may move its elements when it grows. It stays valid because the
  // vector grows only where cur is set again straight after.
  Case* cur = nullptr;
  for (int n = 1; std::getline(f, line); ++n) {
    // Comments are cut before parsing, so a # cannot be part of a case name either.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::string op;
    if (!(in >> op)) continue;
    if (op == "case") {
      cases.push_back({"", n, {}});
      cur = &cases.back();
      in >> cur->name;
      continue;
    }
    if (op == "end") {
      cur = nullptr;
      continue;
    }
    if (!cur) {
      ADD_FAILURE() << path << ":" << n << ": step outside a case";
      continue;
    }
    Step s{n, Op::Set, false, 0, 0};
    bool ok;
    if (op == "cop2") {
      s.op = Op::Cop2;
      ok = parse_command(in, &s.value);
    } else {
      std::string name, value, rest;
      in >> name >> value;
      // Any unknown word falls through to Stored here; the check of op in the next statement then
      // rejects it, along with a bad name, a bad value or an extra word.
      s.op = op == "set" ? Op::Set : op == "poke" ? Op::Poke : op == "expect" ? Op::Expect : Op::Stored;
      ok = (op == "set" || op == "poke" || op == "expect" || op == "stored") && parse_register(name, &s.ctrl, &s.reg) &&
           parse_value(value, &s.value) && !(in >> rest);
      // Raw words exist only for register numbers 0-31.
      if (ok && (s.op == Op::Poke || s.op == Op::Stored) && s.reg > 31) ok = false;
    }
    if (!ok) {
      // The failure is not fatal: reading goes on so that one run reports each bad line, and the
      // case still runs without this step.
      ADD_FAILURE() << path << ":" << n << ": cannot read \"" << line << "\"";
      continue;
    }
    cur->steps.push_back(s);
  }
  return cases;
}

void run_case(const Case& c) {
  // Each case starts from a zeroed context, so nothing carries over from one case to the next.
  CPUState cpu{};
  for (const Step& s : c.steps) {
    SCOPED_TRACE(testing::Message() << "gte_vectors.txt:" << s.line);
    uint32_t* raw = s.ctrl ? cpu.gte_ctrl : cpu.gte_data;
    switch (s.op) {
      case Op::Set:
        s.ctrl ? gte_write_ctrl(&cpu, s.reg, s.value) : gte_write_data(&cpu, s.reg, s.value);
        break;
      case Op::Poke: raw[s.reg] = s.value; break;
      case Op::Cop2: gte_execute(&cpu, s.value); break;
      case Op::Expect: {
        const uint32_t got = s.ctrl ? gte_read_ctrl(&cpu, s.reg) : gte_read_data(&cpu, s.reg);
        EXPECT_EQ(got, s.value) << std::hex << "0x" << got << " != 0x" << s.value;
        break;
      }
      case Op::Stored: EXPECT_EQ(raw[s.reg], s.value) << std::hex << "0x" << raw[s.reg] << " != 0x" << s.value; break;
    }
  }
}

TEST(GteVectors, FileCases) {
  const std::vector<Case> cases = load_cases(std::string(KV_SOURCE_DIR) + "/tests/devices/gte_vectors.txt");
  // Without this, an unreadable or empty file would leave the loop with nothing to check.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << c.name << " (line " << c.line << ")");
    run_case(c);
  }
}

}  // namespace
