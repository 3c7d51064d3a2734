/* printf-style formatting shared by the kernel's printf and the host tests. */
#include "format.h"

typedef struct {
  fmt_sink out;
  void *ctx;
  int count;
} fmt_state;

/* Flags of one conversion. */
#define F_LEFT  0x01 /* '-' */
#define F_ZERO  0x02 /* '0' */
#define F_PLUS  0x04 /* '+' */
#define F_SPACE 0x08 /* ' ' */
#define F_ALT   0x10 /* '#' */

/* Widths and precisions stop growing here (C's would overflow an int). */
#define FMT_NUM_MAX 0x10000

static void emit(fmt_state *st, char c) {
  st->out(st->ctx, c);
  st->count++;
}

static void emit_padding(fmt_state *st, char c, int n) {
  while (n-- > 0) emit(st, c);
}

/* Emits a converted field: prefix (sign, "0x"), leading zeros, the body,
   padded to width with blanks (or zeros after the prefix when zero_pad). */
static void emit_field(fmt_state *st, const char *prefix, int zeros, const char *body, int body_len,
                       int width, int flags, int zero_pad) {
  int prefix_len = 0;
  while (prefix[prefix_len]) prefix_len++;
  int pad = width - prefix_len - zeros - body_len;
  if (!(flags & F_LEFT) && !zero_pad) emit_padding(st, ' ', pad);
  for (int i = 0; i < prefix_len; i++) emit(st, prefix[i]);
  if (!(flags & F_LEFT) && zero_pad) emit_padding(st, '0', pad);
  emit_padding(st, '0', zeros);
  for (int i = 0; i < body_len; i++) emit(st, body[i]);
  if (flags & F_LEFT) emit_padding(st, ' ', pad);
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

/* An integer conversion: digits, then C's rules for the precision (the
   least number of digits; 0 prints nothing for 0), the sign flags and '#'. */
static void emit_integer(fmt_state *st, char conv, u32 v, int negative, int width, int prec, int flags) {
  char buf[12];
  char *end = buf + sizeof buf;
  u32 base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  char *p = end;
  if (v != 0 || prec != 0) p = to_digits(end, v, base, conv == 'X');
  int len = (int)(end - p);
  int zeros = prec > len ? prec - len : 0;
  const char *prefix = "";
  if (conv == 'd' || conv == 'i') {
    prefix = negative ? "-" : (flags & F_PLUS) ? "+" : (flags & F_SPACE) ? " " : "";
  } else if (flags & F_ALT) {
    if (conv == 'o' && zeros == 0 && (len == 0 || *p != '0')) zeros = 1;
    if (conv == 'x' && v != 0) prefix = "0x";
    if (conv == 'X' && v != 0) prefix = "0X";
  }
  emit_field(st, prefix, zeros, p, len, width, flags, (flags & F_ZERO) && prec < 0);
}

/* Reads a decimal number (width or precision), saturating. */
static int read_number(const char **fmt) {
  int n = 0;
  while (**fmt >= '0' && **fmt <= '9') {
    if (n < FMT_NUM_MAX) n = n * 10 + (**fmt - '0');
    (*fmt)++;
  }
  return n > FMT_NUM_MAX ? FMT_NUM_MAX : n;
}

int fmt_vformat(fmt_sink out, void *ctx, const char *fmt, va_list ap) {
  fmt_state st = {out, ctx, 0};
  while (*fmt) {
    const char *start = fmt;
    char c = *fmt++;
    if (c != '%') {
      emit(&st, c);
      continue;
    }
    /* Flags, width, precision and length in C's order; a flag that follows
       the width ("%2-d") still counts, as in the console's kernel. */
    int flags = 0, width = 0, prec = -1, shorts = 0;
    for (;;) {
      char f = *fmt;
      if (f == '-') flags |= F_LEFT;
      else if (f == '+') flags |= F_PLUS;
      else if (f == ' ') flags |= F_SPACE;
      else if (f == '#') flags |= F_ALT;
      else if (f == '0') flags |= F_ZERO;
      else if (f >= '1' && f <= '9') {
        width = read_number(&fmt);
        continue;
      } else if (f == '*') {
        width = va_arg(ap, int);
        if (width < 0) {
          flags |= F_LEFT;
          width = width < -FMT_NUM_MAX ? FMT_NUM_MAX : -width;
        } else if (width > FMT_NUM_MAX) {
          width = FMT_NUM_MAX;
        }
      } else if (f == '.') {
        fmt++;
        if (*fmt == '*') {
          prec = va_arg(ap, int);
          if (prec < 0) prec = -1; /* a negative precision is taken as omitted */
          if (prec > FMT_NUM_MAX) prec = FMT_NUM_MAX;
          fmt++;
        } else {
          prec = read_number(&fmt);
        }
        continue;
      } else if (f == 'h') shorts++;
      else if (f == 'l') shorts = 0; /* long is 32 bits */
      else break;
      fmt++;
    }
    char conv = *fmt;
    if (conv) fmt++;
    switch (conv) {
      case 'd':
      case 'i': {
        s32 v = va_arg(ap, s32);
        if (shorts == 1) v = (int16_t)v;
        if (shorts >= 2) v = (int8_t)v;
        emit_integer(&st, conv, v < 0 ? 0u - (u32)v : (u32)v, v < 0, width, prec, flags);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        u32 v = va_arg(ap, u32);
        if (shorts == 1) v = (u16)v;
        if (shorts >= 2) v = (u8)v;
        emit_integer(&st, conv, v, 0, width, prec, flags);
        break;
      }
      case 'p': {
        /* Eight hexadecimal digits. */
        char buf[12];
        char *end = buf + sizeof buf;
        char *p = to_digits(end, (u32)(uintptr_t)va_arg(ap, void *), 16, 0);
        while (end - p < 8) *--p = '0';
        emit_field(&st, "", 0, p, (int)(end - p), width, flags, 0);
        break;
      }
      case 'c': {
        char ch = (char)va_arg(ap, int);
        emit_field(&st, "", 0, &ch, 1, width, flags, 0);
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        int n = 0;
        while (s[n] && (prec < 0 || n < prec)) n++;
        emit_field(&st, "", 0, s, n, width, flags, 0);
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
