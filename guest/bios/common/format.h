/* printf-style formatting into a character sink. */
#ifndef BIOS_FORMAT_H
#define BIOS_FORMAT_H

#include <stdarg.h>
#include "types.h"

typedef void (*fmt_sink)(void *ctx, char c);

/* Supports %d %i %u %x %X %o %c %s %p %%, the flags '-' and '0', a field
   width (digits or '*'), a precision for %s (".N" or ".*") and the length
   modifiers h, hh, l (ignored: all integers are 32 bits). A null %s argument
   prints "(null)". An unknown conversion is copied out as written.
   Returns the number of characters produced. */
int fmt_vformat(fmt_sink out, void *ctx, const char *fmt, va_list ap);

#endif
