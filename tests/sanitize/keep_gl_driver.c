// Preloaded into the sanitizer test run: the Mesa driver modules stay
// mapped when they are closed. The leak check runs after the process has
// unloaded them, and the blocks their globals still point to would then be
// reported as leaks from an unknown module; mapped, they are reachable and
// the leak check judges everything else as before. Every other module is
// closed as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

static int is_gl_driver(void* handle) {
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return 0;
  const char* name = map->l_name;
  return strstr(name, "/dri/") != NULL || strstr(name, "libGLX_mesa") != NULL || strstr(name, "libEGL_mesa") != NULL ||
         strstr(name, "libgallium") != NULL;
}

int dlclose(void* handle) {
  static int (*real_dlclose)(void*) = NULL;
  if (!real_dlclose) real_dlclose = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
  if (handle && is_gl_driver(handle)) return 0;
  return real_dlclose ? real_dlclose(handle) : -1;
}
