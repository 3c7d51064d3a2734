// Text translation. Least form: see mods/text_xlate.h.
#include "mods/text_xlate.h"

void text_xlate_vram_upload(int, int, int, int) {}

void text_xlate_on_dispatch(CPUState*, uint32_t) {}
