// Finding the program's windows on an X display from a test. A window can
// go away between the tree's listing and the query of its title (a client's
// short-lived window): that query fails with BadWindow, which Xlib's default
// error handler would turn into an exit of the whole test. The handler
// installed here lets that one error through as a failed query; every other
// error still goes to the previous handler.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace kvtest {

inline XErrorHandler& previous_x_error_handler() {
  static XErrorHandler h = nullptr;
  return h;
}

inline int tolerate_vanished_window(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  return previous_x_error_handler() ? previous_x_error_handler()(d, e) : 0;
}

inline void tolerate_vanished_windows() {
  static const bool installed = [] {
    previous_x_error_handler() = XSetErrorHandler(tolerate_vanished_window);
    return true;
  }();
  (void)installed;
}

// The window's title, empty when it has none or is gone.
inline std::string window_name(Display* d, Window w) {
  tolerate_vanished_windows();
  XTextProperty prop{};
  if (!XGetWMName(d, w, &prop) || !prop.value) return {};
  std::string name(reinterpret_cast<const char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return name;
}

// The first top-level window whose title holds `name`, or 0.
inline Window top_level_named(Display* d, const std::string& name) {
  tolerate_vanished_windows();
  Window root_ret = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i)
    if (window_name(d, kids[i]).find(name) != std::string::npos) found = kids[i];
  if (kids) XFree(kids);
  return found;
}

}  // namespace kvtest
