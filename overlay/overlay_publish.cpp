// Publication of announced modules: prepare off the main thread, commit on it.
#include "overlay/overlay_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"
#include "overlay/overlay_path_canon.h"
#include "platform/shared_library.h"
#include "state/psx_netplay.h"

namespace {

// The canonical cache root into `root`; when the root does not canonicalize
// the publication is refused with a message.
bool publication_root(std::string* root) {
  *root = overlay_loader_canonical_cache_root();
  if (!root->empty()) return true;
  loader_log("publication rejected: cache root %s does not canonicalize", overlay_loader_cache_root().c_str());
  return false;
}

// The canonical path when it lies inside the canonical root.
bool confined(const std::string& root, const char* path, char* canon, size_t size) {
  // The root must already be canonical, since only the path is resolved here. canon may be filled
  // even when the answer is false.
  return overlay_path_canonicalize(path, canon, size) && cache_path_has_root(root.c_str(), canon);
}

// Whether the file name (after the last separator) is a module name.
bool module_named(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return psx_overlay_cache_name_parse(name, nullptr, nullptr) != 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OverlayPreparedModule* overlay_loader_prepare_published(const char* path) {
  if (!overlay_loader_is_active() || !path || !path[0]) return nullptr;
  std::string root;
  if (!publication_root(&root)) return nullptr;
  char canon[768];
  if (!confined(root, path, canon, sizeof canon) || !module_named(canon)) return nullptr;
  // canon has its links resolved, so O_NOFOLLOW makes the open fail if the last component has
  // become a link since.
  const int fd = ::open(canon, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened;
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  // The final path of what was opened, through the descriptor.
  char via_fd[64], final_path[768];
  std::snprintf(via_fd, sizeof via_fd, "/proc/self/fd/%d", fd);
  ok = ok && confined(root, via_fd, final_path, sizeof final_path) && std::strcmp(final_path, canon) == 0;
  platform::SharedLibrary* lib = ok ? platform::shared_library_open(canon) : nullptr;
  struct stat after;
  // The library is opened by path, not through the descriptor, so the path must still lead to the
  // inode that was checked. Keeping fd open until after this test stops the inode number from
  // being reused.
  if (lib && (::stat(canon, &after) != 0 || !same_file(opened, after))) {
    platform::shared_library_close(lib);
    lib = nullptr;
  }
  ::close(fd);
  if (!lib) return nullptr;
  auto* m = static_cast<OverlayPreparedModule*>(std::calloc(1, sizeof(OverlayPreparedModule)));
  if (!m) {
    platform::shared_library_close(lib);
    return nullptr;
  }
  m->library = lib;
  // Cannot truncate: canonicalization refuses a result that does not fit 768 bytes with its NUL,
  // and both buffers have that size.
  std::snprintf(m->path, sizeof m->path, "%s", canon);
  return m;
}

// Repeats the checks on root, path and name, because the file system and the loader may have
// changed since the module was prepared.
int overlay_loader_commit_published(OverlayPreparedModule* m) {
  if (!m) return 0;
  char canon[768];
  std::string root;
  // The order of the terms matters: confined needs the root from publication_root and fills canon,
  // which the last three terms read.
  const bool refused = overlay_loader_load_frozen() || psx_netplay_is_resimulating() || !overlay_loader_is_active() ||
                       !m->path[0] || !publication_root(&root) || !confined(root, m->path, canon, sizeof canon) ||
                       !module_named(canon) || overlay_loader_path_loaded(canon) ||
                       overlay_loader_refuse_when_paths_full(canon);
  if (refused) {
    overlay_loader_discard_prepared(m);
    return 0;
  }
  // The library pointer is taken out before the record is freed. From here load_one_dll has the
  // library, so discard must not be called as well; canon is a local copy and outlives the record.
  platform::SharedLibrary* lib = m->library;
  std::free(m);
  return load_one_dll(canon, lib);
}

void overlay_loader_discard_prepared(OverlayPreparedModule* m) {
  if (!m) return;
  platform::shared_library_close(m->library);
  std::free(m);
}
