/*
 * Feeds PS-X EXE images to PS1ExeParser and compares the result, the exact error text and the
 * adjusted header fields. The images come from ExeImage, which starts as a valid file with 4 bytes
 * of text at 0x80010000, so a case states just what it changes. Tables cover rejected buffers,
 * accepted edge cases and files on disk; the remaining tests take a parsed executable and run
 * validate() or apply_static_analysis_bound() on it. The error string can also carry a warning
 * after a successful parse, so success is judged by the returned optional and not by an empty
 * string.
 */
#include "config/ps1_exe_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/exe_fixture.h"
#include "support/temp_dir.h"

using Kestrovan::PS1Executable;
using Kestrovan::PS1ExeParser;
using kvtest::ExeImage;

namespace {

// One rejected input. The bytes are built when the loop reaches the case, so the large images do
// not exist side by side.
struct RejectCase {
  const char* name;
  std::function<std::vector<uint8_t>()> build;
  // Compared in full, which makes the order of the parser's checks visible: an image that breaks
  // two rules must report the expected one.
  std::string message;
};

// Applies one edit to a valid image and returns the file bytes, so the rejection can be traced to
// that edit.
std::vector<uint8_t> image(const std::function<void(ExeImage&)>& edit) {
  ExeImage e;
  edit(e);
  return e.bytes();
}

// The size limits follow from a 2048-byte header plus at least one 4-byte instruction, 2052 bytes
// in total. The zero text size case therefore still carries 4 payload bytes; without them it would
// fail as a short buffer and never reach the size field. The cut magic passes an explicit length
// of 8, since a plain C string would end at the zero byte; the message shows just the part before
// it.
TEST(ExeParser, RejectsBadHeadersAndPayloads) {
  const RejectCase cases[] = {
      {"buffer one byte short", [] { return std::vector<uint8_t>(2051, 0); },
       "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
      {"wrong magic", [] { return image([](ExeImage& e) { e.magic = "PS-X EXF"; }); },
       "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {"magic cut by a zero byte", [] { return image([](ExeImage& e) { e.magic = std::string("PS-\0XEXE", 8); }); },
       "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-'"},
      {"load address 0", [] { return image([](ExeImage& e) { e.t_addr = 0; }); },
       "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"load address in KSEG1", [] { return image([](ExeImage& e) { e.t_addr = 0xA0010000; }); },
       "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"physical address above RAM is not promoted",
       [] { return image([](ExeImage& e) { e.t_addr = 0x00200000; }); },
       "Invalid load address 0x00200000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"zero text size",
       [] { return image([](ExeImage& e) { e.t_size = 0; e.with_payload({0, 0, 0, 0}); }); },
       "Invalid file size: 0 bytes"},
      {"text larger than RAM", [] { return image([](ExeImage& e) { e.t_size = 0x200001; }); },
       "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"},
      {"load region one byte past RAM",
       [] { return image([](ExeImage& e) { e.t_addr = 0x801FFFFC; e.pc0 = 0x801FFFFC; e.t_size = 5; }); },
       "Load region overflows RAM: 0x801FFFFC-0x80200001 (beyond 0x80200000)"},
      {"2 MiB not loaded at the start of RAM", [] { return image([](ExeImage& e) { e.t_size = 0x200000; }); },
       "Load region overflows RAM: 0x80010000-0x80210000 (beyond 0x80200000)"},
      {"entry point 0", [] { return image([](ExeImage& e) { e.pc0 = 0; }); },
       "Invalid entry point 0x00000000. Must be in KSEG0"},
      {"entry point in KSEG1", [] { return image([](ExeImage& e) { e.pc0 = 0xBFC00000; }); },
       "Invalid entry point 0xBFC00000. Must be in KSEG0"},
      {"one trailing byte",
       [] {
         // Leaves the header alone and lengthens the buffer, so 2048 + 4 = 2052 is expected and
         // 2053 is found. The sizes must match exactly; trailing data is not ignored.
         auto b = image([](ExeImage&) {});
         b.push_back(0);
         return b;
       },
       "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2053"},
      {"payload shorter than t_size",
       [] { return image([](ExeImage& e) { e.t_size = 8; e.with_payload({1, 2, 3, 4}); }); },
       "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2052"},
      {"BSS before the code",
       [] { return image([](ExeImage& e) { e.b_addr = 0x8000FFF0; e.b_size = 0x20; }); },
       "BSS section [0x8000FFF0, 0x80010010) begins before code [0x80010000, 0x80010004)"},
      {"BSS over non-zero payload",
       [] {
         return image([](ExeImage& e) {
           // The BSS starts at payload offset 4 and reaches past the end of the text. The leading
           // ones lie before it and do no harm; the 7 at offset 11, address 0x8001000B, is what
           // causes the rejection.
           e.t_size = 16;
           e.with_payload({1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0});
           e.b_addr = 0x80010004;
           e.b_size = 0x100;
         });
       },
       "BSS section [0x80010004, 0x80010104) overlaps non-zero code/data [0x80010000, 0x80010010)"},
  };
  for (const auto& c : cases) {
    // Puts the case name into each failure message below, which would otherwise show the same
    // source line for the whole table.
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(c.build(), error).has_value());
    EXPECT_EQ(error, c.message);
  }
}

// Counterparts to the rejections: values that sit on a limit or just inside it and must parse
// without a warning.
TEST(ExeParser, AcceptsEdgesOfTheChecks) {
  struct AcceptCase {
    const char* name;
    std::function<void(ExeImage&)> edit;
    std::function<void(const PS1Executable&)> check;
  };
  const AcceptCase cases[] = {
      {"smallest file: one instruction", [](ExeImage& e) { e.with_payload({0x08, 0x00, 0xE0, 0x03}); },
       [](const PS1Executable& x) {
         EXPECT_EQ(x.header.t_size, 4u);
         EXPECT_EQ(x.payload, (std::vector<uint8_t>{0x08, 0x00, 0xE0, 0x03}));
       }},
      {"physical addresses become KSEG0",
       [](ExeImage& e) {
         e.t_addr = 0x00010000;
         e.pc0 = 0x00010000;
         e.gp0 = 0x00012345;
         e.b_addr = 0x00010004;
         e.s_addr = 0x001FFF00;
         e.s_size = 0x00001000;
         e.saved_sp = 0x00000001;
         e.d_addr = 0x00010000;
       },
       [](const PS1Executable& x) {
         // Non-zero values below the 2 MiB RAM size gain the KSEG0 base, so 0x00010000 becomes
         // 0x80010000. This happens before the address checks, or t_addr and pc0 would be refused
         // for lying outside KSEG0.
         EXPECT_EQ(x.header.t_addr, 0x80010000u);
         EXPECT_EQ(x.header.pc0, 0x80010000u);
         EXPECT_EQ(x.header.gp0, 0x80012345u);
         EXPECT_EQ(x.header.b_addr, 0x80010004u);
         EXPECT_EQ(x.header.s_addr, 0x801FFF00u);
         EXPECT_EQ(x.header.s_size, 0x80001000u);
         EXPECT_EQ(x.header.saved_sp, 0x80000001u);
         EXPECT_EQ(x.header.d_addr, 0x00010000u);  // never promoted
       }},
      {"values outside physical RAM stay", [](ExeImage& e) { e.s_addr = 0x00200000; e.gp0 = 0; },
       [](const PS1Executable& x) {
         // 0x00200000 is the first address past 2 MiB and so is left as it is. Zero is left alone
         // too, although it is below the limit.
         EXPECT_EQ(x.header.s_addr, 0x00200000u);
         EXPECT_EQ(x.header.gp0, 0u);
       }},
      {"load region ending exactly at the end of RAM",
       [](ExeImage& e) { e.t_addr = 0x80000000; e.pc0 = 0x80000000; e.t_size = 0x200000; },
       [](const PS1Executable& x) { EXPECT_EQ(x.payload.size(), 0x200000u); }},
      {"t_size need not be a multiple of 2048", [](ExeImage& e) { e.t_size = 6; },
       [](const PS1Executable& x) { EXPECT_EQ(x.payload.size(), 6u); }},
      {"BSS inside the payload over zero bytes; later bytes may be non-zero",
       [](ExeImage& e) {
         // The BSS covers offsets 4 to 7, which are zero, and the nines begin at offset 8. An
         // overlap is accepted as long as the covered bytes are zero, whatever follows them.
         e.t_size = 16;
         e.with_payload({1, 1, 1, 1, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9});
         e.b_addr = 0x80010004;
         e.b_size = 4;
       },
       [](const PS1Executable& x) { EXPECT_EQ(x.header.b_size, 4u); }},
      {"BSS right after the code", [](ExeImage& e) { e.b_addr = 0x80010004; e.b_size = 0x1000; },
       [](const PS1Executable&) {}},
      {"BSS of size 0 anywhere", [](ExeImage& e) { e.b_addr = 0x80000000; e.b_size = 0; },
       [](const PS1Executable&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExeImage e;
    c.edit(e);
    // A marker value shows that a parse without a warning does not write to the string, not even
    // to clear it. The cases that move the load address move pc0 with it, because an entry point
    // outside the text would replace the marker with a warning.
    std::string error = "untouched";
    auto exe = PS1ExeParser::parse_buffer(e.bytes(), error);
    // Has to stop the test on failure, since the check below dereferences the optional.
    ASSERT_TRUE(exe.has_value()) << error;
    EXPECT_EQ(error, "untouched");
    c.check(*exe);
  }
}

TEST(ExeParser, EntryOutsideTheTextIsOnlyAWarning) {
  ExeImage e;
  // A valid KSEG0 address, but beyond the 4 bytes of text that end at 0x80010004. The parser
  // accepts it and puts the warning into the error string.
  e.pc0 = 0x80020000;
  std::string error;
  auto exe = PS1ExeParser::parse_buffer(e.bytes(), error);
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(error,
            "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80010004). "
            "This may indicate overlay-based loading.");

  // A later failure replaces the warning.
  auto bytes = e.bytes();
  // The same string is passed again with the warning still in it. The failure text must stand
  // alone and not be appended.
  bytes.push_back(0);
  EXPECT_FALSE(PS1ExeParser::parse_buffer(bytes, error).has_value());
  EXPECT_EQ(error, "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2053");
}

TEST(ExeParser, ValidateChecksThePayloadAgainstTheHeader) {
  std::string error;
  auto exe = PS1ExeParser::parse_buffer(ExeImage{}.bytes(), error);
  ASSERT_TRUE(exe.has_value());
  // Changes the parsed object and not the file: the header still says 4 bytes while 3 remain,
  // which validate() has to detect by itself.
  exe->payload.pop_back();
  EXPECT_FALSE(exe->validate(error));
  EXPECT_EQ(error, "Code data size mismatch: header specifies 4 bytes, got 3");
}

// Covers what parse_file() adds to parse_buffer(): failures to open, and a minimum-size message
// that speaks of a file instead of a buffer.
TEST(ExeParser, ParseFile) {
  kvtest::TempDir dir;
  struct FileCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // nothing written: missing file
    bool ok;
    std::function<std::string(const std::filesystem::path&)> message;
  };
  const FileCase cases[] = {
      {"missing file", [](const std::filesystem::path&) {}, false,
       [](const std::filesystem::path& p) { return "Failed to open file: " + p.string(); }},
      {"2051 bytes",
       [](const std::filesystem::path& p) { kvtest::write_text(p, std::string(2051, '\0')); }, false,
       [](const std::filesystem::path&) { return std::string("File too small: 2051 bytes (minimum 2052 bytes)"); }},
      {"empty file", [](const std::filesystem::path& p) { kvtest::write_text(p, ""); }, false,
       [](const std::filesystem::path&) { return std::string("File too small: 0 bytes (minimum 2052 bytes)"); }},
      {"valid 2052-byte file", [](const std::filesystem::path& p) { ExeImage{}.write(p); }, true,
       [](const std::filesystem::path&) { return std::string(); }},
      {"larger than any valid executable",
       [](const std::filesystem::path& p) {
         // The largest valid file is 2048 + 0x200000 = 2099200 bytes, and this one is a single
         // byte longer. with_payload() leaves t_size alone, so the message sets the 4096 bytes
         // claimed by the header against the real length of 2099201.
         ExeImage e;
         e.t_size = 0x1000;
         e.with_payload(std::vector<uint8_t>(0x200000 + 1, 0));
         e.write(p);
       },
       false,
       [](const std::filesystem::path&) {
         return std::string("File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 2099201");
       }},
      {"oversized with a bad header reports the header",
       [](const std::filesystem::path& p) {
         // The same excess length with a wrong magic: the header error takes precedence over the
         // size mismatch.
         ExeImage e;
         e.magic = "NOT EXE!";
         e.with_payload(std::vector<uint8_t>(0x200001, 0));
         e.write(p);
       },
       false,
       [](const std::filesystem::path&) {
         return std::string("Invalid magic identifier. Expected 'PS-X EXE', got 'NOT EXE!'");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate name for each case, so no case can find a file that an earlier one wrote.
    const auto path = dir / ("exe" + std::to_string(n++) + ".exe");
    c.make(path);
    std::string error;
    auto exe = PS1ExeParser::parse_file(path, error);
    EXPECT_EQ(exe.has_value(), c.ok);
    EXPECT_EQ(error, c.message(path));
  }
}

// A configured text_size may confirm or shorten what the header says, but never lengthen the
// payload. Success with a smaller size cuts both t_size and the payload; a refusal must leave both
// as they were.
TEST(ExeParser, StaticAnalysisBound) {
  struct BoundCase {
    const char* name;
    uint32_t pc0;
    uint32_t text_size;
    bool ok;
    uint32_t t_size_after;
    std::string message;
  };
  // The image has 0x1234 bytes of text, which rounds up to 0x2000 in 4 KiB pages. That one larger
  // value is accepted and changes nothing, while 0x1238 is refused. The text range is half-open:
  // with 0x1000 bytes it ends at 0x80011000, so an entry point there is excluded. 0x1002 breaks
  // both alignment rules and must report the instruction one. 0x1F1000 fails on RAM because
  // 0x80010000 + 0x1F1000 = 0x80201000.
  const BoundCase cases[] = {
      {"page-rounded reservation", 0x80010000, 0x2000, true, 0x1234, ""},
      {"equal to t_size", 0x80010000, 0x1234, true, 0x1234, ""},
      {"page-aligned truncation", 0x80010000, 0x1000, true, 0x1000, ""},
      {"zero", 0x80010000, 0, false, 0x1234, "game.text_size must be nonzero"},
      {"not instruction-aligned", 0x80010000, 0x1002, false, 0x1234,
       "game.text_size 0x1002 is not instruction-aligned"},
      {"past RAM", 0x80010000, 0x1F1000, false, 0x1234, "game.text_size 0x1F1000 extends past PS1 RAM"},
      {"excludes the entry point", 0x80011000, 0x1000, false, 0x1234,
       "game.text_size 0x1000 excludes entry_pc 0x80011000"},
      {"larger but not the reservation", 0x80010000, 0x1238, false, 0x1234,
       "game.text_size 0x1238 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation"},
      {"truncation off a page boundary", 0x80010000, 0x1100, false, 0x1234,
       "truncated game.text_size 0x1100 must be 4 KiB page-aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExeImage e;
    e.t_size = 0x1234;
    // Both entry points used in the table lie inside the original 0x1234 bytes, so parsing gives
    // no warning and the bound is tested on its own.
    e.pc0 = c.pc0;
    std::string error;
    auto exe = PS1ExeParser::parse_buffer(e.bytes(), error);
    ASSERT_TRUE(exe.has_value()) << error;
    error.clear();
    EXPECT_EQ(Kestrovan::apply_static_analysis_bound(*exe, c.text_size, error), c.ok);
    EXPECT_EQ(error, c.message);
    // Header and payload are checked against the same number, because later code may rely on
    // t_size matching the payload length.
    EXPECT_EQ(exe->header.t_size, c.t_size_after);
    EXPECT_EQ(exe->payload.size(), c.t_size_after);
  }
}

TEST(ExeParser, StaticAnalysisBoundNeedsTheWholePayload) {
  ExeImage e;
  e.t_size = 0x1234;
  std::string error;
  auto exe = PS1ExeParser::parse_buffer(e.bytes(), error);
  ASSERT_TRUE(exe.has_value());
  // 0x1000 would be a valid truncation of 0x1234 bytes, so the refusal comes from the damaged
  // payload alone. The message prints the header size in decimal: 0x1234 is 4660.
  exe->payload.resize(10);
  EXPECT_FALSE(Kestrovan::apply_static_analysis_bound(*exe, 0x1000, error));
  EXPECT_EQ(error, "cannot apply analysis bound: EXE payload is 10 bytes, header is 4660");
  // The refusal must not repair or shorten anything; the mismatch stays as it was found.
  EXPECT_EQ(exe->header.t_size, 0x1234u);
  EXPECT_EQ(exe->payload.size(), 10u);
}

}  // namespace
