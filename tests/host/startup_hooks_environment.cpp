// The host's tests run with the start-up's and the debugger's functions in
// the host's hook record, as the program does: the audio device, the stick
// conversion, the ordered shutdown and the netplay exit they drive are the
// start-up's. A test of the host alone empties the record itself.
#include <gtest/gtest.h>

#include "frontend/startup_hooks.h"

namespace {

class StartupHostHooks : public ::testing::Environment {
 public:
  void SetUp() override { startup_install_host_hooks(); }
};

[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new StartupHostHooks);

}  // namespace
