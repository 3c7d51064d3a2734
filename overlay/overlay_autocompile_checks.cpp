// Autocompile command checks, the degraded reason and JSON escaping.
#include "overlay/overlay_autocompile_checks.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "overlay/overlay_toolchain.h"
#include "platform/directory.h"
#include "platform/process.h"

namespace {

// Both command checks feed this one reason: they look up the interpreter or a path argument and,
// on a problem, hand a message to autocompile_set_degraded, which keeps the first and ignores the
// rest. An empty first byte means no reason, and autocompile_degraded_reason turns that into null.
// Text past 599 bytes is cut here, but the console message printed beside it is not.
char s_degraded[600];

constexpr size_t kMaxName = 259;
constexpr size_t kMaxResolved = 773;

// Directories count as well as files, because the runtime-include value names a folder. stat
// follows links, so a dangling link counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool file_opens(const std::string& path) {
  FILE* f = platform::open_regular_file(path.c_str());
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The value given to flag, "" when the command has none.
std::string flag_value(const std::vector<std::string>& argv, const char* flag) {
  const size_t n = std::strlen(flag);
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // The next argument is taken as it stands, even if it looks like another flag. A flag at the
    // very end gives "", which the path check treats like an absent flag.
    if (a == flag) return i + 1 < argv.size() ? argv[i + 1].substr(0, kMaxName) : std::string();
    // Requiring '=' right after the name keeps a longer flag that merely starts with this one from
    // matching.
    if (a.size() > n && a.compare(0, n, flag) == 0 && a[n] == '=') {
      // A run of '=' is skipped as a whole, so "--recompiler==a/b" gives "a/b" and "--recompiler="
      // gives "".
      size_t k = n;
      while (k < a.size() && a[k] == '=') ++k;
      return a.substr(k, kMaxName);
    }
  }
  return {};
}

// The length of the valid UTF-8 sequence at s (n bytes left), 0 when none.
size_t utf8_sequence(const unsigned char* s, size_t n) {
  // The first byte is read before n is looked at, so the caller must have at least one byte left.
  const unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the input is invalid, and its bytes are then escaped one by
  // one.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = cp << 6 | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

}  // namespace

std::string autocompile_job_folder(const std::string& cwd) {
  if (!cwd.empty()) return cwd;
  std::error_code ec;
  // The error_code form does not throw when the working directory cannot be read; "." then stands
  // in for it in the message.
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string(".") : here.string();
}

void autocompile_set_degraded(const char* fmt, ...) {
  // Later problems often follow from the first, so the first stays until the test reset clears it.
  if (s_degraded[0]) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_degraded, sizeof s_degraded, fmt, ap);
  va_end(ap);
}

const char* autocompile_degraded_reason() { return s_degraded[0] ? s_degraded : nullptr; }

void autocompile_report_interpreter(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return;
  const std::string name = argv[0].substr(0, kMaxName);
  // Found as the spawn finds it, so the check and every run agree.
  const std::string full = platform::resolve_program(name, cwd);
  if (full.empty()) {
    // Said where it was looked for: a bare name on PATH, a relative path in
    // the folder the job starts in, an absolute path as it is.
    std::string where = "does not resolve on PATH";
    if (name[0] == '/') where = "is not an executable file";
    else if (name.find('/') != std::string::npos)
      where = "is not found in the job's working folder \"" + autocompile_job_folder(cwd) + "\"";
    autocompile_set_degraded(
        "overlay autocompile interpreter \"%s\" %s; every compile run will fail and overlay execution will stay in "
        "the interpreter.",
        name.c_str(), where.c_str());
    std::printf("kestrovan: overlay autocompile interpreter '%s' %s — every compile run will fail.\n", name.c_str(),
                where.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("kestrovan: overlay autocompile interpreter: %s\n", full.c_str());
  std::fflush(stdout);
  const size_t slash = full.find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string dir = full.substr(0, slash);
  // One runtime library beside the program is enough: the loop returns at the first hit, so a
  // folder holding both gives one warning.
  for (const char* runtime : {"msys-2.0.dll", "cygwin1.dll"}) {
    if (!file_opens(dir + "/" + runtime)) continue;
    autocompile_set_degraded(
        "overlay autocompile interpreter \"%s\" is an MSYS2/Cygwin build (%s beside it); it crashes under the job "
        "spawn before producing output, so every compile fails with no diagnostics. Use \"py -3 ...\" in [runtime] "
        "overlay_autocompile_cmd.",
        full.c_str(), runtime);
    std::printf(
        "kestrovan: WARNING: that interpreter is an MSYS2/Cygwin build (%s beside it).\n"
        "  Cygwin-runtime processes crash under the autocompile job spawn before producing output,\n"
        "  so every overlay compile will fail with no diagnostics. Use the Windows Python launcher\n"
        "  instead: overlay_autocompile_cmd = \"py -3 ...\" in game.toml.\n",
        runtime);
    std::fflush(stdout);
    return;
  }
}

void autocompile_check_path_args(const std::vector<std::string>& argv, const std::string& cwd) {
  for (const char* flag : {kToolchainArgRecompiler, kToolchainArgRuntimeInclude}) {
    const std::string value = flag_value(argv, flag);
    if (value.empty()) continue;
    // With cwd "/game", "tools/rec" becomes "/game/tools/rec". With an empty cwd it stays
    // relative, and stat then looks from the process's own working directory.
    std::string resolved = value[0] == '/' || cwd.empty() ? value : cwd + "/" + value;
    if (resolved.size() > kMaxResolved) resolved.resize(kMaxResolved);
    // The loop goes on after a miss, so both flags can be warned about in one call.
    if (exists(resolved)) continue;
    autocompile_set_degraded(
        "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will fail and "
        "overlay execution will stay in the interpreter. Fix the path in [runtime] overlay_autocompile_cmd, or build "
        "the recompiler where it points.",
        flag, value.c_str(), resolved.c_str());
    std::printf(
        "kestrovan: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
        "  Every overlay compile will fail and execution will stay in the interpreter.\n"
        "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
        flag, value.c_str(), resolved.c_str());
    std::fflush(stdout);
  }
}

size_t json_escape_into(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || size == 0) return 0;
  // The reserve leaves room for the longest step, a six-character escape, and the NUL. With size
  // 720 the last step starts at 711 or lower and ends at 717 or lower. A size of 8 or less gives
  // only the NUL, and the test keeps the subtraction from wrapping.
  const size_t limit = size > 8 ? size - 8 : 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t o = 0;
  for (size_t i = 0; i < n && o < limit;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      dst[o++] = '\\';
      dst[o++] = char(c);
    } else if (c == '\n') {
      dst[o++] = '\\';
      dst[o++] = 'n';
    } else if (c == '\t') {
      dst[o++] = '\\';
      dst[o++] = 't';
    } else if (c == '\r') {
    } else if (c >= 0x80) {
      // A valid sequence is copied whole, so the size limit cannot split a character.
      if (const size_t len = utf8_sequence(s + i, n - i)) {
        std::memcpy(dst + o, s + i, len);
        o += len;
        i += len;
        continue;
      }
      o += size_t(std::snprintf(dst + o, 7, "\\u%04x", c));
    } else if (c < 0x20) {
      o += size_t(std::snprintf(dst + o, 7, "\\u%04x", c));
    } else {
      dst[o++] = char(c);
    }
    // Carriage returns also arrive here, with nothing written, and are dropped by this step alone.
    ++i;
  }
  dst[o] = '\0';
  return o;
}

void autocompile_checks_reset_for_test() { s_degraded[0] = '\0'; }
