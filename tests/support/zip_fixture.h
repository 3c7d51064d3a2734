// ZIP archives made at test time by python3's zipfile (zip_fixture.py), so
// that the archive reader is checked against archives it did not write.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "support/python3.h"
#include "support/temp_dir.h"

namespace kvtest {

struct ZipEntry {
  std::string name;
  std::string content;  // any bytes
  std::string extra;    // more JSON members of the entry, such as "\"method\": \"stored\""
};

// One archive to make: `zip` from `entries`; with `oracle`, also each
// entry's stored bytes and zipfile's reading of it there.
struct ZipJob {
  std::filesystem::path zip;
  std::vector<ZipEntry> entries;
  std::filesystem::path oracle;
};

// Writes every archive of `jobs` with one run of the script. False when the
// script fails.
inline bool make_zips(const std::vector<ZipJob>& jobs) {
  const auto js = [](const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  static const char digits[] = "0123456789abcdef";
  std::vector<std::string> args = {python3_program(), std::string(KV_SOURCE_DIR) + "/tests/support/zip_fixture.py"};
  for (const ZipJob& job : jobs) {
    std::string spec = "{\"entries\": [";
    for (size_t i = 0; i < job.entries.size(); ++i) {
      const ZipEntry& e = job.entries[i];
      std::string hex;
      for (const char c : e.content) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[c & 15];
      }
      spec += (i ? ", " : "") + std::string("{\"name\": ") + js(e.name) + ", \"hex\": \"" + hex + "\"" +
              (e.extra.empty() ? "" : ", " + e.extra) + "}";
    }
    spec += "]";
    if (!job.oracle.empty()) spec += ", \"oracle\": " + js(job.oracle.string());
    spec += "}";
    const std::filesystem::path spec_file = job.zip.string() + ".json";
    write_text(spec_file, spec);
    args.push_back(job.zip.string());
    args.push_back(spec_file.string());
  }
  platform::ChildProcess child;
  platform::SpawnOptions opts;
  opts.capture_output = false;
  if (!platform::spawn_process(args, opts, &child)) return false;
  return platform::wait_process(&child) == 0;
}

// Writes `zip` from `entries`; with `oracle`, also each entry's stored bytes
// and zipfile's reading of it there. False when the script fails.
inline bool make_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries,
                     const std::filesystem::path& oracle = {}) {
  return make_zips({{zip, entries, oracle}});
}

}  // namespace kvtest
