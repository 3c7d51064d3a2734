// The dispatch tests run small hand-written modules in which a dispatch to
// code-less memory is an expected way for a guest call to end. The whole
// binary therefore runs with the unknown dispatch surviving (pc = 0); tests of
// the fail-fast default set the switch themselves.
#include <cstdlib>

namespace {
const bool s_survive = [] { return ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 0) == 0; }();
}  // namespace
