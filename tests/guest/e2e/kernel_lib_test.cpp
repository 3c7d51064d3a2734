// End to end: the kernel's library calls (guest/tests/lib) over the inputs
// of its cases.h, against the words the host's own C library gives for the
// same calls in the same order. Where the console's library defines what C
// leaves open (comparison results, rand, todigit, abs of the lowest int),
// the reference says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/guest_program.h"

extern "C" {
#include "guest/tests/kgpu/cases.h"
#include "guest/tests/lib/cases.h"
}

namespace {

using namespace kvtest;

// What each word means, for the failure message.
struct Expected {
  // words[i] and what[i] belong together. Both grow only through put, so the index of a wrong word
  // also finds its description.
  std::vector<uint32_t> words;
  std::vector<std::string> what;
  void put(uint32_t v, std::string w) {
    words.push_back(v);
    what.push_back(std::move(w));
  }
};

// Keeps the low 32 bits whatever the width of long: -2 becomes 0xFFFFFFFE.
uint32_t to_u32(long v) { return uint32_t(static_cast<unsigned long>(v)); }

// The console's todigit: a digit's or letter's value, else 0x9999999.
uint32_t ref_todigit(int c) {
  // A negative char becomes 128 to 255 here and so ends at the "no digit" value. For letters, 'a'
  // and 'A' give 10, 'z' and 'Z' give 35.
  c &= 0xFF;
  if (c >= '0' && c <= '9') return uint32_t(c - '0');
  if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A' + 10);
  return 0x9999999;
}

// The test compares by position, so the order of the put calls is the contract with the guest
// program: a call added, dropped or moved on one side needs the same change on the other, or the
// words after it no longer line up.
Expected expected_words() {
  Expected e;
  char buf[LIB_BUF], buf2[LIB_BUF];
  for (uint32_t i = 0; i < LIB_STRING_COUNT; i++) {
    const char* s = lib_strings[i];
    const std::string si = "string " + std::to_string(i) + " ";
    const uint32_t len = uint32_t(std::strlen(s));
    e.put(len, si + "strlen");
    for (uint32_t j = 0; j < LIB_STRING_COUNT; j++) {
      const char* t = lib_strings[j];
      const std::string sj = si + "with " + std::to_string(j) + " ";
      // C fixes only the sign of a comparison's result, so lib_sign reduces it before it is
      // stored.
      e.put(lib_sign(std::strcmp(s, t)), sj + "strcmp");
      e.put(lib_sign(std::strncmp(s, t, 2)), sj + "strncmp 2");
      // Host and guest addresses can't agree, so a returned pointer is stored as its offset from
      // the start of the string.
      e.put(lib_offset(std::strstr(s, t), s), sj + "strstr");
      // Comparing n + 1 bytes takes in the shorter string's terminator and stays inside both
      // strings: "ab" against "abc" compares 3 bytes and is decided by 0 against 'c'.
      const uint32_t n = std::min<uint32_t>(uint32_t(std::strlen(t)), len);
      e.put(lib_sign(std::memcmp(s, t, n + 1)), sj + "memcmp");
      // The hash covers the whole buffer, so the bytes behind the string need a known value. A
      // write past the terminator then changes the hash too.
      std::memset(buf, 0x55, LIB_BUF);
      std::strcat(std::strcpy(buf, s), t);
      e.put(lib_hash(buf, LIB_BUF), sj + "strcpy+strcat");
      // Filled again, or the tail of the longer strcat result would stay behind the terminator and
      // enter the hash.
      std::memset(buf, 0x55, LIB_BUF);
      std::strncat(std::strcpy(buf, s), t, 3);
      e.put(lib_hash(buf, LIB_BUF), sj + "strncat 3");
    }
    for (uint32_t c = 0; c < LIB_CHAR_COUNT; c++) {
      const int ch = lib_chars[c];
      const std::string sc = si + "char " + std::to_string(ch) + " ";
      e.put(lib_offset(std::strchr(s, ch), s), sc + "strchr");
      e.put(lib_offset(std::strrchr(s, ch), s), sc + "strrchr");
      // index and rindex find what strchr and strrchr find, but the guest calls them separately,
      // so each has its own word.
      e.put(lib_offset(std::strchr(s, ch), s), sc + "index");
      e.put(lib_offset(std::strrchr(s, ch), s), sc + "rindex");
      // len + 1 lets memchr find the terminator when the character is 0, as strchr does.
      e.put(lib_offset(static_cast<const char*>(std::memchr(s, ch, len + 1)), s), sc + "memchr");
    }
    for (uint32_t k = 0; k < LIB_SET_COUNT; k++) {
      const std::string sk = si + "set \"" + lib_sets[k] + "\" ";
      e.put(uint32_t(std::strspn(s, lib_sets[k])), sk + "strspn");
      e.put(uint32_t(std::strcspn(s, lib_sets[k])), sk + "strcspn");
      e.put(lib_offset(std::strpbrk(s, lib_sets[k]), s), sk + "strpbrk");
    }
    for (uint32_t b = 0; b < LIB_BASE_COUNT; b++) {
      const std::string sb = si + "base " + std::to_string(lib_bases[b]) + " ";
      char* end = nullptr;
      // 64-bit long: no input here overflows it, and its low 32 bits are
      // what the console's wrapping conversion gives.
      e.put(to_u32(std::strtol(s, &end, lib_bases[b])), sb + "strtol");
      e.put(lib_offset(end, s), sb + "strtol end");
      // A minus sign is legal here: "-5" gives 2^64 - 5 with a 64-bit long, and its low 32 bits
      // are 0xFFFFFFFB, the 32-bit answer.
      e.put(uint32_t(std::strtoul(s, &end, lib_bases[b])), sb + "strtoul");
      e.put(lib_offset(end, s), sb + "strtoul end");
    }
    e.put(to_u32(std::strtol(s, nullptr, 10)), si + "atoi");
    e.put(to_u32(std::strtol(s, nullptr, 10)), si + "atol");
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "10" is 10, "010" is 8 and "0x10" is 16. The end
    // offset is stored before the value.
    const long v = std::strtol(s, &end, 0);
    e.put(lib_offset(end, s), si + "atob end");
    e.put(to_u32(v), si + "atob value");
    std::memset(buf, 0x55, LIB_BUF);
    // Shows both edges of strncpy: "ab" is padded with zeros up to 5 bytes, and a string of 5 or
    // more characters gets no terminator. Hashing 8 bytes also covers 3 that must still be 0x55.
    std::strncpy(buf, s, 5);
    e.put(lib_hash(buf, 8), si + "strncpy 5");
    // Runs through the terminator, so len + 1 bytes are defined for the hashes. The cast matters
    // because toupper and tolower are undefined for negative chars.
    for (uint32_t k = 0; k <= len; k++) {
      buf[k] = char(std::toupper(static_cast<unsigned char>(s[k])));
      buf2[k] = char(std::tolower(static_cast<unsigned char>(s[k])));
    }
    e.put(lib_hash(buf, len + 1), si + "toupper");
    e.put(lib_hash(buf2, len + 1), si + "tolower");
    // strtok writes zeros into its argument, so it works on a copy.
    std::strcpy(buf, s);
    uint32_t h = 0x811C9DC5u;
    // Mixes the offset and length of each token into h in order. "a, b" gives offset 0, length 1,
    // then offset 3, length 1; a string without tokens leaves the start value.
    for (char* tok = std::strtok(buf, ", \t"); tok; tok = std::strtok(nullptr, ", \t"))
      h = (h ^ uint32_t(tok - buf)) * 0x01000193u ^ uint32_t(std::strlen(tok));
    e.put(h, si + "strtok");
  }
  // The four shifts take the copies through each byte alignment within a word; shift 0 moves a
  // block onto itself.
  for (uint32_t shift = 0; shift < 4; shift++) {
    const std::string ss = "shift " + std::to_string(shift) + " ";
    for (uint32_t i = 0; i < LIB_BUF; i++) buf[i] = char(i);
    // The destination overlaps the source from above, so a plain forward copy would read bytes it
    // had already overwritten. The move down below is the opposite case.
    std::memmove(buf + shift, buf, 40);
    e.put(lib_hash(buf, LIB_BUF), ss + "memmove up");
    for (uint32_t i = 0; i < LIB_BUF; i++) buf[i] = char(i);
    std::memmove(buf, buf + shift, 40);
    e.put(lib_hash(buf, LIB_BUF), ss + "memmove down");
    for (uint32_t i = 0; i < LIB_BUF; i++) buf[i] = char(i);
    std::memmove(buf + 3 + shift, buf, 20);
    e.put(lib_hash(buf, LIB_BUF), ss + "bcopy");
    // Works on what the bcopy step left, and bcmp on what this leaves, so these three must stay in
    // order. With shift 2 the first bytes are 0, 1, 0, 0, 0, and bcmp sees 0 1 0 0 against 1 0 0
    // 0.
    std::memset(buf + shift, 0, 9);
    e.put(lib_hash(buf, LIB_BUF), ss + "bzero");
    e.put(lib_sign(std::memcmp(buf, buf + 1, 4)), ss + "bcmp");
  }
  // Sorted as a copy, because lsearch below needs the original order.
  std::vector<int32_t> a(lib_ints, lib_ints + LIB_INT_COUNT);
  for (uint32_t i = 0; i < LIB_INT_COUNT; i++) {
    // The lowest int has no positive counterpart: it stays as it is.
    const uint32_t abs_v = lib_ints[i] < 0 ? 0u - uint32_t(lib_ints[i]) : uint32_t(lib_ints[i]);
    e.put(abs_v, "abs " + std::to_string(i));
    e.put(abs_v, "labs " + std::to_string(i));
  }
  std::sort(a.begin(), a.end());
  for (uint32_t i = 0; i < LIB_INT_COUNT; i++) e.put(uint32_t(a[i]), "qsort " + std::to_string(i));
  for (uint32_t k = 0; k < LIB_KEY_COUNT; k++) {
    auto it = std::lower_bound(a.begin(), a.end(), lib_keys[k]);
    e.put(it != a.end() && *it == lib_keys[k] ? uint32_t(it - a.begin()) : 0xFFFFFFFFu,
          "bsearch " + std::to_string(lib_keys[k]));
    // The index is into the unsorted array, so it can differ from bsearch's: in {5, 3} key 3 is at
    // 1 here but at 0 once sorted.
    const int32_t* p = std::find(lib_ints, lib_ints + LIB_INT_COUNT, lib_keys[k]);
    e.put(p != lib_ints + LIB_INT_COUNT ? uint32_t(p - lib_ints) : 0xFFFFFFFFu, "lsearch " + std::to_string(lib_keys[k]));
  }
  for (uint32_t seed : lib_seeds) {
    uint32_t x = seed;  // the console's generator
    for (uint32_t i = 0; i < LIB_RANDS_PER_SEED; i++) {
      // Wraps modulo 2^32, and bits 16 to 30 are the result. Seed 1 gives x = 0x41C67EA6 and so
      // 0x41C6, which is 16838.
      x = x * 0x41C64E6Du + 0x3039u;
      e.put((x >> 16) & 0x7FFF, "rand after srand(" + std::to_string(seed) + ") " + std::to_string(i));
    }
  }
  for (uint32_t i = 0; lib_digit_chars[i]; i++)
    e.put(ref_todigit(lib_digit_chars[i]), std::string("todigit '") + lib_digit_chars[i] + "'");
  e.put(0xFFFFFFFF, "getchar: no input");
  return e;
}

TEST(KernelLibE2e, LibraryCallsGiveWhatTheHostLibraryGives) {
  const Expected e = expected_words();
  ::testing::internal::CaptureStderr();
  const std::string why = run_guest_program("test_lib");
  // Taken before the first assertion, since a failing ASSERT leaves the function and would leave
  // stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  // One call too many or too few would shift the words after it, so the counts must agree before
  // words are compared.
  ASSERT_EQ(w.size(), e.words.size());
  // Caps the report at 40 wrong words, so that one early fault does not flood the log.
  int shown = 0;
  for (size_t i = 0; i < w.size() && shown < 40; i++)
    if (w[i] != e.words[i]) {
      ADD_FAILURE() << "word " << i << " (" << e.what[i] << "): got 0x" << std::hex << w[i] << ", want 0x"
                    << e.words[i];
      ++shown;
    }
  EXPECT_NE(err.find("kestrovan guest: test lib: puts\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("unimplemented"), std::string::npos) << err;
}

// The GPU helpers: what they put into VRAM, read back pixel by pixel.
TEST(KernelLibE2e, GpuHelpersPutTheirPixelsIntoVram) {
  // Like the library's list, this one follows the order of the guest's results, 95 words in all.
  // The pixel index starts again at 0 for each of the three transfers.
  Expected e;
  e.put(0, "GPU_dw");
  for (uint32_t i = 0; i < 8u; i++) e.put(KGPU_PIXEL(i), "GPU_dw pixel " + std::to_string(i));
  e.put(0, "gpu_sync after the DMA");
  for (uint32_t i = 0; i < 64u; i++) e.put(KGPU_PIXEL(i), "gpu_send_dma pixel " + std::to_string(i));
  // 15 pixels are an odd number and fill no whole 32-bit word at the end, so this also covers the
  // last half word.
  for (uint32_t i = 0; i < 15u; i++) e.put(KGPU_PIXEL(i), "gpu_send_dma, no whole block, pixel " + std::to_string(i));
  e.put(kgpu_15bit(KGPU_FILL_CPW), "GPU_cwp's fill");
  e.put(0, "gpu_sync after the list");
  e.put(kgpu_15bit(KGPU_FILL_LIST), "the linked list's fill");
  e.put(1, "GetGPUStatus: ready for commands");
  e.put(0, "gpu_abort_dma");
  e.put(0, "the GPU's DMA off after the abort");
  ASSERT_EQ(run_guest_program("test_kgpu"), "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), e.words.size());
  for (size_t i = 0; i < w.size(); i++) EXPECT_EQ(w[i], e.words[i]) << "word " << i << " (" << e.what[i] << ")";
}

}  // namespace
