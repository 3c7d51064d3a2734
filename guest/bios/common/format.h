/* printf-style formatting into a character sink. */
#ifndef BIOS_FORMAT_H
#define BIOS_FORMAT_H

#include <stdarg.h>
#include "types.h"

typedef void (*fmt_sink)(void *ctx, char c);

/* C's printf for %d %i %u %o %x %X %c %s %%, with the flags '-' '+' ' '
   '#' '0', a field width and a precision (digits or '*'), and the length
   modifiers h, hh and l (long is 32 bits). A flag written after the width
   ("%2-d") counts too. %p prints eight hexadecimal digits. A null %s
   argument prints "(null)"; an unknown conversion is copied out as written.
   Returns the number of characters produced. */
int fmt_vformat(fmt_sink out, void *ctx, const char *fmt, va_list ap);

#endif
