// C's printf for the printf test's cases (guest/tests/printf/cases.h), as
// on the console, whose long is 32 bits: the host's %ld of a 32-bit word
// is taken as %d.
#pragma once
#include <cstdio>
#include <string>

extern "C" {
#include "guest/tests/printf/cases.h"
}

namespace kvtest {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
template <typename A, typename B>
std::string c_printf(const char* fmt, A a, B b) {
  std::string f;
  for (const char* p = fmt; *p; ++p)
    if (*p != 'l') f += *p;
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, f.c_str(), a, b);
  return std::string(buf, size_t(n < 0 ? 0 : n));
}
#pragma GCC diagnostic pop

inline std::string c_printf_case(const printf_int_case& c) { return c_printf(c.fmt, c.a, c.b); }
inline std::string c_printf_case(const printf_str_case& c) { return c_printf(c.fmt, c.s, c.n); }

}  // namespace kvtest
