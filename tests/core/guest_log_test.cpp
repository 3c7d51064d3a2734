#include "core/guest_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"

namespace {

std::vector<std::string> s_lines;
void collect(const char* line, size_t len) { s_lines.emplace_back(line, len); }

// A ring as the guest kernel lays it out, written straight into RAM.
class GuestLog : public ::testing::Test {
 protected:
  static constexpr uint32_t kSize = 64;
  void SetUp() override {
    s_lines.clear();
    std::memset(ram() + GUEST_LOG_RING_PHYS, 0, 16 + 4096);
    guest_log_reset();
    guest_log_set_sink(collect);
    put32(0, GUEST_LOG_RING_MAGIC);
    put32(4, kSize);
  }
  void TearDown() override {
    guest_log_set_sink(nullptr);
    guest_log_reset();
    std::memset(ram() + GUEST_LOG_RING_PHYS, 0, 16 + 4096);
  }
  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static void put32(uint32_t off, uint32_t v) { std::memcpy(ram() + GUEST_LOG_RING_PHYS + off, &v, 4); }
  uint32_t head() const {
    uint32_t v;
    std::memcpy(&v, ram() + GUEST_LOG_RING_PHYS + 8, 4);
    return v;
  }
  // What the kernel's putchar does, byte by byte.
  void write(const std::string& s) {
    uint32_t h = head();
    for (char c : s) ram()[GUEST_LOG_RING_PHYS + 16 + (h++ % kSize)] = uint8_t(c);
    put32(8, h);
  }
};

TEST_F(GuestLog, PrintsFinishedLinesAndHoldsBackTheRest) {
  struct Step {
    const char* written;
    std::vector<std::string> printed;
  } steps[] = {
      {"BIOS: kernel ready\nshell", {"BIOS: kernel ready"}},
      {"", {}},
      {": intro\r\n\n", {"shell: intro", ""}},
      {"a\nb\nc", {"a", "b"}},
      {"\n", {"c"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.written);
    s_lines.clear();
    write(s.written);
    guest_log_pump();
    EXPECT_EQ(s_lines, s.printed);
  }
}

TEST_F(GuestLog, WrapsAroundTheRingAndCutsWhatWasOverwritten) {
  write(std::string(60, 'x'));  // the head close to the ring's end
  guest_log_pump();
  write("\nacross the end\n");
  s_lines.clear();
  guest_log_pump();
  EXPECT_EQ(s_lines, (std::vector<std::string>{std::string(60, 'x'), "across the end"}));

  // More than the ring holds between two pumps: only the last kSize bytes
  // are there, so the first line printed is the cut end of one.
  s_lines.clear();
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "line " + std::to_string(i) + "\n";
  write(burst);
  guest_log_pump();
  ASSERT_FALSE(s_lines.empty());
  EXPECT_EQ(s_lines.back(), "line 19");
  size_t total = 0;
  for (const auto& l : s_lines) total += l.size() + 1;
  EXPECT_LE(total, kSize);
}

TEST_F(GuestLog, LongLinesComeInPieces) {
  put32(4, 4096);
  std::string longline(GUEST_LOG_LINE_MAX + 10, 'y');
  uint32_t h = 0;
  for (char c : longline + "\n") ram()[GUEST_LOG_RING_PHYS + 16 + h++] = uint8_t(c);
  put32(8, h);
  guest_log_pump();
  EXPECT_EQ(s_lines, (std::vector<std::string>{std::string(GUEST_LOG_LINE_MAX, 'y'), std::string(10, 'y')}));
}

TEST_F(GuestLog, NoRingOrABadOneIsIgnoredAndABackwardHeadIsFollowed) {
  const struct {
    const char* name;
    uint32_t magic, size;
  } bad[] = {{"no magic", 0, kSize}, {"size 0", GUEST_LOG_RING_MAGIC, 0}, {"huge size", GUEST_LOG_RING_MAGIC, 0x7FFFFFFF}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    guest_log_reset();
    put32(0, b.magic);
    put32(4, b.size);
    put32(8, 0);
    write("text\n");
    s_lines.clear();
    guest_log_pump();
    EXPECT_TRUE(s_lines.empty());
  }
  put32(0, GUEST_LOG_RING_MAGIC);
  put32(4, kSize);
  guest_log_reset();
  put32(8, 0);
  write("one\ntwo\n");
  guest_log_pump();
  // A loaded state puts the head back: the lines after it are not printed
  // again, the ones written from there on are.
  put32(8, 4);
  s_lines.clear();
  guest_log_pump();
  EXPECT_TRUE(s_lines.empty());
  write("three\n");
  guest_log_pump();
  EXPECT_EQ(s_lines, (std::vector<std::string>{"three"}));
}

// What the guest kernel does: a store to the drain port each time the head
// reaches a multiple of the ring's size. Through the bus, at any store
// width, the lap is taken at once, so a burst many times the ring loses
// nothing and keeps its order.
TEST_F(GuestLog, TheDrainPortTakesEachLapBeforeItIsOverwritten) {
  const struct {
    const char* name;
    void (*store)(uint32_t);
  } widths[] = {
      {"word", [](uint32_t a) { psx_write_word(a, 0); }},
      {"halfword", [](uint32_t a) { psx_write_half(a, 0); }},
      {"byte", [](uint32_t a) { psx_write_byte(a, 0); }},
  };
  for (const auto& w : widths) {
    SCOPED_TRACE(w.name);
    guest_log_reset();
    put32(8, 0);
    s_lines.clear();
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
      const std::string line = "line " + std::to_string(i);
      want.push_back(line);
      for (char c : line + "\n") {
        write(std::string(1, c));
        if (head() % kSize == 0) w.store(0xA0000000u | GUEST_LOG_DRAIN_PHYS);
      }
    }
    guest_log_pump();
    EXPECT_EQ(s_lines, want);
  }
  // Anywhere else in the region a store pumps nothing.
  guest_log_reset();
  put32(8, 0);
  s_lines.clear();
  write("held\n");
  psx_write_word(0xBF802084u, 0);
  EXPECT_TRUE(s_lines.empty());
}

TEST_F(GuestLog, FlushPrintsTheLastLineWithoutItsNewline) {
  write("done\nno newline yet");
  guest_log_flush();
  EXPECT_EQ(s_lines, (std::vector<std::string>{"done", "no newline yet"}));
  s_lines.clear();
  guest_log_flush();
  EXPECT_TRUE(s_lines.empty()) << "nothing twice";
}

}  // namespace
