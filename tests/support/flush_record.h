// Records the files and folders the durability helper flushes while it is
// alive, to show that a store reaches the disk the crash-safe way.
#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"

namespace kvtest {

class FlushRecord {
 public:
  FlushRecord() {
    flushed().clear();
    platform::set_flush_hook_for_test([](const std::filesystem::path& p) { flushed().push_back(p.string()); });
  }
  ~FlushRecord() { platform::set_flush_hook_for_test(nullptr); }
  FlushRecord(const FlushRecord&) = delete;
  FlushRecord& operator=(const FlushRecord&) = delete;

  // True when `file` (as written, its ".tmp", before the rename) was flushed
  // and then its folder.
  bool saw_store(const std::filesystem::path& file) const {
    const std::string tmp = canonical_parent(file) + "/" + file.filename().string() + ".tmp";
    const std::string folder = canonical_parent(file);
    const auto& v = flushed();
    const auto f = std::find(v.begin(), v.end(), tmp);
    return f != v.end() && std::find(f, v.end(), folder) != v.end();
  }
  // True when the folder `dir` was flushed.
  bool saw_folder(const std::filesystem::path& dir) const {
    std::error_code ec;
    const std::string want = std::filesystem::weakly_canonical(dir, ec).string();
    const auto& v = flushed();
    return std::find(v.begin(), v.end(), want) != v.end();
  }
  const std::vector<std::string>& all() const { return flushed(); }

 private:
  static std::vector<std::string>& flushed() {
    static std::vector<std::string> v;
    return v;
  }
  static std::string canonical_parent(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    return std::filesystem::weakly_canonical(parent, ec).string();
  }
};

}  // namespace kvtest
