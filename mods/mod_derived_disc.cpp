#include "mods/mod_derived_disc.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "mods/mod_disc_image.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/process.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A regular file of exactly `size` bytes.
bool is_regular_of_size(const fs::path& p, uintmax_t size) {
  if (!is_regular(p)) return false;
  std::error_code ec;
  const uintmax_t got = fs::file_size(p, ec);
  return !ec && got == size;
}

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// KESTROVAN_XDELTA3 when set and not empty, taken as a path (a bare name is
// a file in the working folder); else "xdelta3" in the folder above the mods
// root (the executable's folder); else xdelta3 on the PATH. The result is
// absolute, so the file checked is the file run: no search happens at the
// start. `searched` names the candidate for the message when none is found.
fs::path locate_decoder(const fs::path& mods_root, fs::path& searched) {
  const char* env = std::getenv("KESTROVAN_XDELTA3");
  if (env && *env) return searched = absolute_or_self(fs::path(env));
  searched = absolute_or_self(mods_root.parent_path() / "xdelta3");
  if (is_regular(searched)) return searched;
  const std::string on_path = platform::find_on_path("xdelta3");
  return on_path.empty() ? searched : absolute_or_self(fs::path(on_path));
}

// The derived image keeps the stock disc's track table: when the stock disc
// mounts through a cue sheet, "<image stem>.cue" beside the image copies it
// with its first FILE naming the image and every other FILE its stock file
// by absolute path, so the drive mounts that sheet for the image (a cue
// sheet beside an image that lists it is mounted in its place). Otherwise a
// sheet left there by an earlier stock disc is removed.
bool write_derived_cue(const fs::path& stock, const fs::path& image, std::string& error) {
  fs::path cue = image;
  cue.replace_extension(".cue");
  std::error_code ec;
  const DiscPathResolution r = resolve_disc_path(stock);
  if (stock.empty() || !r.used_cue) {
    fs::remove(cue, ec);
    return true;
  }
  std::ifstream in;
  if (platform::is_regular_file(r.mount_path.string())) in.open(r.mount_path, std::ios::binary);
  if (!in.is_open()) return fail(error, "cannot open disc CUE: " + r.mount_path.string());
  const fs::path base = r.mount_path.parent_path();
  std::ostringstream out;
  std::string line, name, rest;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cue_file_line(line, name, rest)) {
      const std::string target =
          first ? image.filename().string() : resolve_cue_relative_file(base, name).lexically_normal().string();
      if (target.find('"') != std::string::npos)
        return fail(error, "cannot name " + target + " in the derived disc's cue sheet");
      line = "FILE \"" + target + "\"" + rest;
      first = false;
    }
    out << line << '\n';
  }
  std::string why;
  if (!platform::write_file_atomic(cue, out.str(), &why))
    return fail(error, "cannot write the derived disc's cue sheet: " + why);
  return true;
}

// The system's reason from a spawn failure, without the program's name.
std::string start_failure(const std::string& why, const fs::path& decoder) {
  const std::string prefix = "cannot start " + decoder.string() + ": ";
  return why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
}

}  // namespace

bool materialize_derived_disc(const RuntimeMods& rt, const ModResolution& plan, fs::path& out, std::string& error) {
  out.clear();
  if (plan.derived_discs.empty()) return true;
  const ModResolution::DerivedDisc& d = plan.derived_discs.front();

  std::string digest, ignored;
  if (!sha256_file(d.patch, digest, ignored) || digest != d.patch_sha256)
    return fail(error, d.package + ": derived-disc patch checksum failed");

  const fs::path cache_dir = rt.manager.root() / "cache";
  const fs::path cache = cache_dir / (plan.fingerprint + ".bin");
  std::error_code ec;
  if (is_regular_of_size(cache, d.output_size)) {
    if (!write_derived_cue(rt.stock_disc_path, cache, error)) return false;
    out = cache;
    return true;
  }
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(error, "cannot create derived-disc cache: " + ec.message());

  fs::path searched;
  const fs::path decoder = locate_decoder(rt.manager.root(), searched);
  if (!is_regular(decoder))
    return fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + searched.string());

  if (rt.stock_disc_path.empty())
    return fail(error, d.package + ": derived disc needs the stock disc image, but no disc was given");
  const fs::path source = raw_image_path(rt.stock_disc_path, error);
  if (source.empty()) return false;

  // The decoder writes the temporary file created here new: a pipe, link or
  // folder at its name is refused rather than written through.
  const fs::path tmp = cache_dir / (plan.fingerprint + ".tmp." + std::to_string(::getpid()));
  {
    std::string why;
    const int fd = platform::create_temp_file(tmp, &why);
    if (fd < 0) return fail(error, "cannot build derived disc: " + why);
    ::close(fd);
  }
  std::printf("kestrovan: building derived disc for %s...\n", d.package.c_str());
  std::fflush(stdout);

  // The decoder's options: overwrite the output, skip its own checksum,
  // decode, take the next argument as the source.
  const std::vector<std::string> argv = {decoder.string(), "-f", "-n", "-d", "-s",
                                         source.string(), d.patch.string(), tmp.string()};
  platform::SpawnOptions opts;
  opts.capture_output = false;
  platform::ChildProcess child;
  std::string why;
  if (!platform::spawn_process(argv, opts, &child, &why)) {
    fs::remove(tmp, ec);
    return fail(error, "cannot start trusted xdelta3 decoder (" + start_failure(why, decoder) + ")");
  }
  // No time-out: the start-up waits for the decoder however long it takes.
  const int code = platform::wait_process(&child);
  if (code != 0) {
    fs::remove(tmp, ec);
    return fail(error, "trusted xdelta3 decoder failed with exit code " + std::to_string(unsigned(code)));
  }

  if (!is_regular_of_size(tmp, d.output_size)) {
    fs::remove(tmp, ec);
    return fail(error, d.package + ": derived disc has the wrong output size");
  }
  if (!sha256_file(tmp, digest, ignored) || digest != d.output_sha256) {
    fs::remove(tmp, ec);
    return fail(error, d.package + ": derived disc checksum failed");
  }

  fs::rename(tmp, cache, ec);
  if (ec) {
    std::error_code ignored_ec;
    fs::remove(cache, ignored_ec);
    ec.clear();
    fs::rename(tmp, cache, ec);
    if (ec) {
      fs::remove(tmp, ignored_ec);
      return fail(error, "cannot publish derived-disc cache: " + ec.message());
    }
  }
  if (!write_derived_cue(rt.stock_disc_path, cache, error)) return false;
  std::printf("kestrovan: cached derived disc %s\n", cache.string().c_str());
  std::fflush(stdout);
  out = cache;
  return true;
}

}  // namespace KestrovanV4
