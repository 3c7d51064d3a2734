/* printf-style formatting shared by the kernel's printf and the host tests. */
#include "format.h"

typedef struct {
  fmt_sink out;
  void *ctx;
  int count;
} fmt_state;

static void emit(fmt_state *st, char c) {
  st->out(st->ctx, c);
  st->count++;
}

static void emit_padding(fmt_state *st, char c, int n) {
  while (n-- > 0) emit(st, c);
}

/* Emits a converted field: prefix (sign), digits, padded to width. */
static void emit_field(fmt_state *st, const char *prefix, const char *body, int body_len,
                       int width, int left, int zero) {
  int prefix_len = 0;
  while (prefix[prefix_len]) prefix_len++;
  int pad = width - prefix_len - body_len;
  if (!left && !zero) emit_padding(st, ' ', pad);
  for (int i = 0; i < prefix_len; i++) emit(st, prefix[i]);
  if (!left && zero) emit_padding(st, '0', pad);
  for (int i = 0; i < body_len; i++) emit(st, body[i]);
  if (left) emit_padding(st, ' ', pad);
}

/* Writes v in the given base into the end of buf; returns the start. */
static char *to_digits(char *end, u32 v, u32 base, int upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = end;
  do {
    *--p = digits[v % base];
    v /= base;
  } while (v);
  return p;
}

int fmt_vformat(fmt_sink out, void *ctx, const char *fmt, va_list ap) {
  fmt_state st = {out, ctx, 0};
  char buf[12];
  char *end = buf + sizeof buf;
  while (*fmt) {
    const char *start = fmt;
    char c = *fmt++;
    if (c != '%') {
      emit(&st, c);
      continue;
    }
    int left = 0, zero = 0, width = 0, prec = -1;
    for (;; fmt++) {
      if (*fmt == '-') left = 1;
      else if (*fmt == '0') zero = 1;
      else break;
    }
    if (*fmt == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        left = 1;
        width = -width;
      }
      fmt++;
    } else {
      while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    }
    if (*fmt == '.') {
      fmt++;
      prec = 0;
      if (*fmt == '*') {
        prec = va_arg(ap, int);
        fmt++;
      } else {
        while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
      }
    }
    while (*fmt == 'h' || *fmt == 'l') fmt++;
    if (left) zero = 0;
    char conv = *fmt;
    if (conv) fmt++;
    switch (conv) {
      case 'd':
      case 'i': {
        s32 v = va_arg(ap, s32);
        u32 mag = v < 0 ? 0u - (u32)v : (u32)v;
        char *p = to_digits(end, mag, 10, 0);
        emit_field(&st, v < 0 ? "-" : "", p, (int)(end - p), width, left, zero);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        u32 v = va_arg(ap, u32);
        u32 base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        char *p = to_digits(end, v, base, conv == 'X');
        emit_field(&st, "", p, (int)(end - p), width, left, zero);
        break;
      }
      case 'p': {
        u32 v = (u32)(uintptr_t)va_arg(ap, void *);
        char *p = to_digits(end, v, 16, 0);
        while (end - p < 8) *--p = '0';
        emit_field(&st, "", p, (int)(end - p), width, left, 0);
        break;
      }
      case 'c': {
        char ch = (char)va_arg(ap, int);
        emit_field(&st, "", &ch, 1, width, left, 0);
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        int n = 0;
        while (s[n] && (prec < 0 || n < prec)) n++;
        emit_field(&st, "", s, n, width, left, 0);
        break;
      }
      case '%':
        emit(&st, '%');
        break;
      default:
        /* Unknown or truncated conversion: copy it out unchanged. */
        while (start < fmt) emit(&st, *start++);
        break;
    }
  }
  return st.count;
}
