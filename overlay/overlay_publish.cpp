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
#include "overlay/overlay_path_canon.h"
#include "platform/directory.h"
#include "platform/shared_library.h"
#include "state/psx_netplay.h"

namespace {

// The canonical path when it lies inside the canonical cache root.
bool confined(const char* path, char* canon, size_t size) {
  if (!overlay_path_canonicalize(path, canon, size)) return false;
  const std::string root = platform::real_path(overlay_loader_cache_root());
  return !root.empty() && cache_path_has_root(root.c_str(), canon);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OverlayPreparedModule* overlay_loader_prepare_published(const char* path) {
  char canon[768];
  if (!path || !confined(path, canon, sizeof canon)) return nullptr;
  const int fd = ::open(canon, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened;
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  // The final path of what was opened, through the descriptor.
  char via_fd[64], final_path[768];
  std::snprintf(via_fd, sizeof via_fd, "/proc/self/fd/%d", fd);
  ok = ok && confined(via_fd, final_path, sizeof final_path) && std::strcmp(final_path, canon) == 0;
  platform::SharedLibrary* lib = ok ? platform::shared_library_open(canon) : nullptr;
  struct stat after;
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
  std::snprintf(m->path, sizeof m->path, "%s", canon);
  return m;
}

int overlay_loader_commit_published(OverlayPreparedModule* m) {
  if (!m) return 0;
  char canon[768];
  const bool refused = overlay_loader_load_frozen() || psx_netplay_is_resimulating() ||
                       !confined(m->path, canon, sizeof canon) || overlay_loader_path_loaded(canon) ||
                       overlay_loader_loaded_path_count() >= kOverlayMaxLoadedPaths;
  if (refused) {
    overlay_loader_discard_prepared(m);
    return 0;
  }
  platform::SharedLibrary* lib = m->library;
  std::free(m);
  return load_one_dll(canon, lib);
}

void overlay_loader_discard_prepared(OverlayPreparedModule* m) {
  if (!m) return;
  platform::shared_library_close(m->library);
  std::free(m);
}
