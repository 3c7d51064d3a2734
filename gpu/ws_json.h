// Appends formatted text to a caller's buffer for the widescreen debug views.
// The text is cut at the buffer's end and always terminated.
#pragma once
#include <cstdio>

struct WsJsonOut {
  char* buffer;
  int size;
  int len = 0;

  template <typename... Args>
  void put(const char* format, Args... args) {
    if (len >= size - 1) return;
    const int n = std::snprintf(buffer + len, static_cast<size_t>(size - len), format, args...);
    if (n > 0) len = n < size - len ? len + n : size - 1;
  }
};
