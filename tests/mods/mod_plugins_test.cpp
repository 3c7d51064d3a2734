// The plugin registries, the function-entry hook, the plan's activation and
// vblank walks and the flat interface plugins call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "mods/mod_plugin_interface.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mod_plan_run.h"

namespace {
using namespace KestrovanV4;

// The callbacks append to this one log, so each test clears it just before the calls it wants to
// observe.
std::vector<std::string> s_calls;

void first() { s_calls.push_back("first"); }
void second() { s_calls.push_back("second"); }

// One registry entry holds an activation slot and a vblank slot, filled by separate calls. The
// first callback in a slot stays and a second is refused, while filling the other slot still
// succeeds. The psx_mod_ functions report this as 1 or 0, the C++ ones as a bool.
TEST(ModPluginRegistry, FirstRegistrationOfEachKindWins) {
  mod_clear_plugins_for_tests();
  EXPECT_EQ(psx_mod_register_activation_plugin("psx.pgxp", first), 1);
  EXPECT_EQ(psx_mod_register_activation_plugin("psx.pgxp", second), 0);
  EXPECT_TRUE(mod_plugin_registered("psx.pgxp"));
  s_calls.clear();
  mod_invoke_activation_plugin("psx.pgxp");
  mod_invoke_vblank_plugin("psx.pgxp");  // no vblank callback yet: nothing
  EXPECT_EQ(s_calls, (std::vector<std::string>{"first"}));

  // A vblank callback completes the same entry.
  EXPECT_TRUE(mod_register_vblank_plugin("psx.pgxp", second));
  EXPECT_FALSE(mod_register_vblank_plugin("psx.pgxp", first));
  ASSERT_EQ(registered_plugins().size(), 1u);
  // Comparing the stored addresses shows that the refused calls replaced neither slot.
  EXPECT_EQ(registered_plugins().at("psx.pgxp").activation, &first);
  EXPECT_EQ(registered_plugins().at("psx.pgxp").vblank, &second);
  s_calls.clear();
  mod_invoke_vblank_plugin("psx.pgxp");
  // Invoking an id that was never registered does nothing, so the log below holds just the vblank
  // call.
  mod_invoke_activation_plugin("psx.none");
  EXPECT_EQ(s_calls, (std::vector<std::string>{"second"}));

  // A refused registration must not leave an empty entry behind; the lookup of psx.x below checks
  // that.
  EXPECT_EQ(psx_mod_register_vblank_plugin("psx.x", nullptr), 0);
  EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, first), 0);
  EXPECT_FALSE(mod_plugin_registered("psx.x"));
  mod_clear_plugins_for_tests();
  EXPECT_FALSE(mod_plugin_registered("psx.pgxp"));
}

// Logs regs[4] and the address to prove that both arguments reach the callback unchanged.
void entry_a(uint32_t* regs, uint32_t address) { s_calls.push_back("a " + std::to_string(regs[4]) + " " + std::to_string(address)); }
void entry_b(uint32_t*, uint32_t) { s_calls.push_back("b"); }

// Plugin ids may not contain capitals, start or end with a dot, or exceed 96 characters.
// Function-entry ids need only be non-empty, so the same four strings are accepted there.
TEST(ModPluginRegistry, IdRulesDifferBetweenPluginsAndFunctionEntries) {
  mod_clear_plugins_for_tests();
  function_entry_plugins().clear();
  const std::string long_id(97, 'a');
  uint32_t address = 0x80010000;
  for (const std::string& id : {std::string("Psx.pgxp"), std::string(".psx"), std::string("psx."), long_id}) {
    EXPECT_EQ(psx_mod_register_activation_plugin(id.c_str(), first), 0) << id;
    EXPECT_EQ(psx_mod_register_vblank_plugin(id.c_str(), first), 0) << id;
    // The address advances by 4 on each pass, so the four hooks sit at 0x80010004 to 0x80010010.
    EXPECT_EQ(psx_mod_register_function_entry_plugin(id.c_str(), address += 4, entry_b), 1) << id;
  }
  EXPECT_TRUE(registered_plugins().empty());
  EXPECT_EQ(psx_mod_register_activation_plugin(std::string(96, 'a').c_str(), first), 1);

  // An empty or null id, a zero address and a null callback are each refused, so the count stays
  // at the four records from the loop.
  EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80010000, entry_b), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin(nullptr, 0x80010000, entry_b), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("h", 0, entry_b), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("h", 0x80010000, nullptr), 0);
  EXPECT_EQ(function_entry_plugins().size(), 4u);
}

// A record is identified by its id and address together: hook may be registered at two addresses,
// and two ids may share one address, but the same pair is refused the second time.
TEST(ModPluginRegistry, FunctionEntriesRunForTheirExactAddressInRegistrationOrder) {
  function_entry_plugins().clear();
  EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80010000, entry_a), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80010000, entry_b), 0) << "same id and address";
  EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80020000, entry_b), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("other", 0x80010000, entry_b), 1);

  uint32_t regs[32] = {};
  regs[4] = 7;
  s_calls.clear();
  // 2147549184 is 0x80010000 in decimal. The callback at 0x80020000 stays silent, and hook runs
  // before other because it was registered first.
  psx_mod_function_entry(regs, 0x80010000);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"a 7 2147549184", "b"}));
  s_calls.clear();
  psx_mod_function_entry(regs, 0xA0010000);  // the KSEG1 alias is another address
  psx_mod_function_entry(regs, 0x00010000);
  psx_mod_function_entry(nullptr, 0x80010000);
  EXPECT_TRUE(s_calls.empty());
}

// Registers more records for the address being walked, which may reallocate the list under the
// walk. The walk must therefore not hold references into the list across a callback, nor read its
// length afresh.
void entry_registering(uint32_t*, uint32_t address) {
  s_calls.push_back("registering");
  // Enough records to move the list: the walk in progress must not see them.
  for (uint32_t i = 0; i < 64; ++i) psx_mod_register_function_entry_plugin(("late" + std::to_string(i)).c_str(), address, entry_b);
}

TEST(ModPluginRegistry, ARecordAddedDuringTheWalkRunsFromTheNextCallOn) {
  function_entry_plugins().clear();
  ASSERT_EQ(psx_mod_register_function_entry_plugin("grow", 0x80030000, entry_registering), 1);
  uint32_t regs[32] = {};
  s_calls.clear();
  psx_mod_function_entry(regs, 0x80030000);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"registering"}));
  s_calls.clear();
  psx_mod_function_entry(regs, 0x80030000);
  // The second call runs entry_registering once and the 64 late records once each, giving 65. Its
  // repeated registrations are refused as duplicates, so the list does not grow again.
  EXPECT_EQ(s_calls.size(), 65u);
  EXPECT_EQ(s_calls.back(), "b");
}

// The two resolvers differ just in their result, so calling the stored one and getting true shows
// that the first was kept. A capital in the id and an empty std::function are both refused.
TEST(ModPluginRegistry, BuiltinResolversKeepTheFirstRegistration) {
  mod_clear_builtin_resolvers_for_tests();
  const auto yes = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                      std::vector<ModResolution::Write>&, std::vector<std::string>&) { return true; };
  const auto no = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                     std::vector<ModResolution::Write>&, std::vector<std::string>&) { return false; };
  EXPECT_TRUE(mod_register_builtin_resolver("res", yes));
  EXPECT_FALSE(mod_register_builtin_resolver("res", no));
  EXPECT_FALSE(mod_register_builtin_resolver("Res", yes));
  EXPECT_FALSE(mod_register_builtin_resolver("empty", ModBuiltinResolver()));
  ASSERT_EQ(builtin_resolvers().size(), 1u);
  std::vector<ModResolution::Write> writes;
  std::vector<std::string> errors;
  EXPECT_TRUE(builtin_resolvers().at("res")(ModPackage{}, ModSelection{}, ModBuiltinResolverContext{}, writes, errors));
  mod_clear_builtin_resolvers_for_tests();
  EXPECT_TRUE(builtin_resolvers().empty());
}

// --- The committed plan's plugins and the flat interface ---------------------------

// What a plan plugin saw: the kind of call, its record's feature and its
// "art" resource.
void record(const char* kind) {
  // Reads the runtime's running record directly, so the log can tell which feature a call was made
  // for. With no record running it logs a dash.
  const ModResolution::Plugin* p = state().current_plugin;
  char art[64] = "x";
  const int got = psx_mod_current_resource_path("art", art, sizeof art);
  // Logs the file name alone because the folder is a temporary one that differs between runs.
  s_calls.push_back(std::string(kind) + " " + (p ? p->id + "/" + p->feature : "-") + " " +
                    (got ? std::filesystem::path(art).filename().string() : "no art"));
}
void one_activate() { record("activate"); }
void one_vblank() { record("vblank"); }
void two_activate() { record("activate"); }

// Features a and b both declare a resource called art but point it at different files, so the
// logged name shows whose resource was looked up. test.two has no vblank callback, which lets the
// tests see that walk pass over it.
class ModPluginPlan : public kvtest::ModPlanRun {
 protected:
  void SetUp() override {
    // The registries are process-wide, so entries from earlier tests are dropped first. The
    // plugins must be registered before commit(), because the plan refuses ids that are not in the
    // registry.
    mod_clear_plugins_for_tests();
    mod_register_activation_plugin("test.one", one_activate);
    mod_register_vblank_plugin("test.one", one_vblank);
    mod_register_activation_plugin("test.two", two_activate);
    // Feature a lists test.one, then test.two.
    add_package("pkg",
                "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"b\"\nname = \"B\"\n"
                "[[option]]\nfeature = \"a\"\nid = \"flag\"\nlabel = \"F\"\ntype = \"boolean\"\ndefault = \"true\"\n"
                "[[option]]\nfeature = \"a\"\nid = \"word\"\nlabel = \"W\"\ntype = \"choice\"\ndefault = \"d\"\n"
                "choice = [{ value = \"d\", label = \"D\" }, { value = \"true\", label = \"T\" }]\n"
                "[[resource]]\nfeature = \"a\"\nid = \"art\"\nlabel = \"Art\"\n"
                "[[resource]]\nfeature = \"b\"\nid = \"art\"\nlabel = \"Art\"\n"
                "[[plugin]]\nfeature = \"a\"\nid = \"test.one\"\n[[plugin]]\nfeature = \"a\"\nid = \"test.two\"\n");
    // Stores word as true, which differs from its default d, and leaves flag unset. The option
    // test can then tell a stored value from a declared default.
    write_state(feature_state("pkg", "a", "[feature.values]\nword = \"true\"\n[feature.resources]\nart = \"" +
                                              (dir_ / "a.png").string() + "\"\n") +
                feature_state("pkg", "b", "[feature.resources]\nart = \"" + (dir_ / "b.png").string() + "\"\n"));
    s_calls.clear();
  }
};

TEST_F(ModPluginPlan, ActivationAndVblankWalkThePlanWithTheRunningRecord) {
  // Nothing before a commit.
  mod_runtime_activate_plugins();
  mod_runtime_on_vblank();
  EXPECT_TRUE(s_calls.empty());

  ASSERT_EQ(commit(), "");
  // The resolver refuses one plugin id from two features, but the walk runs
  // every record it is given: a second record of test.one for feature b.
  ASSERT_EQ(state().plan.plugins.size(), 2u);
  // Names feature b, so the same callback must now find b.png. This shows that the resource
  // follows the running record and not the plugin id.
  state().plan.plugins.push_back({"test.one", "pkg", "b"});
  mod_runtime_activate_plugins();
  mod_runtime_on_vblank();
  // The whole activation pass comes first, in plan order, and then the vblank pass. The second has
  // just the two test.one records, since test.two registered no vblank callback.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"activate test.one/a a.png", "activate test.two/a a.png",
                                               "activate test.one/b b.png", "vblank test.one/a a.png",
                                               "vblank test.one/b b.png"}));
  // The walk must reset this pointer when it ends, or a later call made outside a callback would
  // still resolve resources for the last record.
  EXPECT_EQ(state().current_plugin, nullptr);

  // Outside a callback, and from a function-entry callback, no resource path.
  s_calls.clear();
  record("outside");
  function_entry_plugins().clear();
  psx_mod_register_function_entry_plugin("probe", 0x80040000, [](uint32_t*, uint32_t) { record("entry"); });
  uint32_t regs[32] = {};
  psx_mod_function_entry(regs, 0x80040000);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"outside - no art", "entry - no art"}));

  std::string error;
  // Captures the output of the clearing call to keep it out of the test log.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_clear_for_netplay(error));
  testing::internal::GetCapturedStdout();
  s_calls.clear();
  // After the plan is cleared neither walk runs a callback, although the plugins are still
  // registered.
  mod_runtime_on_vblank();
  mod_runtime_activate_plugins();
  EXPECT_TRUE(s_calls.empty());
}

// A value is copied only if it fits together with its terminator. On failure a usable buffer
// becomes an empty string, so the caller never sees a cut-off value or old contents.
TEST_F(ModPluginPlan, OptionValuesAreCopiedWholeOrNotAtAll) {
  char out[8] = "zzzzzzz";
  EXPECT_EQ(psx_mod_option_value("pkg", "a", "word", out, 5), 0) << "no plan yet";
  EXPECT_EQ(out[0], '\0');
  ASSERT_EQ(commit(), "");

  struct Case {
    const char* option;
    uint32_t capacity;
    int result;
    const char* text;
  };
  // The word true needs five bytes with its terminator, so capacity 5 succeeds and 4 fails.
  const Case cases[] = {
      {"word", 5, 1, "true"},  // the stored value
      {"word", 4, 0, ""},      // no room for the terminator
      {"flag", 8, 1, "true"},  // never set: the declared default
      {"none", 8, 0, ""},      // no such option: empty
  };
  for (const Case& c : cases) {
    // Filling the buffer first makes an empty result prove that the call wrote the terminator
    // itself.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(psx_mod_option_value("pkg", "a", c.option, out, c.capacity), c.result) << c.option;
    EXPECT_STREQ(out, c.text) << c.option;
  }
  // A zero capacity, a null name, a null buffer and an unknown package all return 0.
  EXPECT_EQ(psx_mod_option_value("pkg", "a", "word", out, 0), 0);
  EXPECT_EQ(psx_mod_option_value("pkg", nullptr, "word", out, 8), 0);
  EXPECT_EQ(psx_mod_option_value("pkg", "a", "word", nullptr, 8), 0);
  EXPECT_EQ(psx_mod_option_value("other", "a", "word", out, 8), 0);
}

// Alignment 3 is no power of two, size 0 is empty and alignment 8192 is too large; all three
// return 0 and use up no space, as the next block starts at the pool's base. The exact addresses
// assume that nothing in this process allocated from the pools earlier.
TEST(ModFlatInterface, PoolsAllocateAlignedZeroedBlocks) {
  EXPECT_EQ(psx_mod_alloc_guest_memory(16, 3), 0u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(0, 16), 0u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(16, 8192), 0u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(16, 16), 0x9F000000u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(16, 16), 0x9F000010u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(1, 0), 0x9F000020u);
  // The one-byte block ended at 0x9F000021, so aligning to 4 moves this one up to 0x9F000024.
  EXPECT_EQ(psx_mod_alloc_guest_memory(4, 4), 0x9F000024u);
  EXPECT_EQ(psx_mod_read_word(0x9F000024u), 0u);
  psx_mod_write_word(0x9F000024u, 0x11223344u);
  EXPECT_EQ(psx_mod_read_word(0x9F000024u), 0x11223344u);
  // This pool is separate from the one above and starts at its own base.
  EXPECT_EQ(psx_mod_alloc_gpu_dma_memory(8, 0), 0x80F00000u);
  EXPECT_EQ(psx_mod_alloc_gpu_dma_memory(2u << 20, 4), 0u) << "more than the pool";
}

TEST(ModFlatInterface, BusWrappersAndCodeWords) {
  psx_mod_write_word(0x80001000u, 0xA1B2C3D4u);
  // Reading through 0xA0001000 finds the word written at 0x80001000, because both addresses map to
  // the same RAM.
  EXPECT_EQ(psx_mod_read_word(0xA0001000u), 0xA1B2C3D4u);
  // Memory is little-endian: A1B2C3D4 lies as D4 C3 B2 A1, so the half at +2 is A1B2 and the byte
  // at +1 is C3.
  EXPECT_EQ(psx_mod_read_half(0x80001002u), 0xA1B2u);
  EXPECT_EQ(psx_mod_read_byte(0x80001001u), 0xC3u);
  psx_mod_write_half(0x80001000u, 0x5566u);
  psx_mod_write_byte(0x80001003u, 0x77u);
  // The half replaces the low two bytes with 5566 and the byte at +3 becomes 77; B2 at +2
  // survives, giving 77B25566.
  EXPECT_EQ(psx_mod_read_word(0x80001000u), 0x77B25566u);

  // A plain store leaves the page trusted; a code word marks it modified.
  dirty_ram_reset_for_boot();
  psx_mod_write_word(0x80030000u, 0x03E00008u);
  EXPECT_EQ(dirty_ram_is_dirty(0x00030000u), 0);
  // Confirms that the code word's page starts unmarked; otherwise the last check would prove
  // nothing.
  EXPECT_EQ(dirty_ram_is_dirty(0x00020000u), 0);
  psx_mod_write_code_word(0xA0020000u, 0x03E00008u);  // marked by its physical address
  EXPECT_EQ(psx_mod_read_word(0x80020000u), 0x03E00008u);
  EXPECT_NE(dirty_ram_is_dirty(0x00020000u), 0);
}

}  // namespace
