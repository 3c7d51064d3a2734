#include "devices/pgxp.h"

namespace {
int s_enabled = 0;
}  // namespace

void pgxp_set_enabled(int on) { s_enabled = on != 0 ? 1 : 0; }
int pgxp_enabled() { return s_enabled; }
