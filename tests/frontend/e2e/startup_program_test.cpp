// The program itself on the demo, for what the start-up hands the guest core,
// the BIOS choice and the renderers: precise slices taken from the
// interpreting stand-in, delivery records that see the drive's DMA, a user's
// own BIOS image chosen through its BIOS profile, the texture filter kept
// across the guest's GPU reset, and, windowed under a virtual X server, the
// software renderer on SDL's software driver, the window icon and the
// scanline strength.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/config_assembly.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_launch.h"
#include "host/netplay_admission.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "render/gpu_gl_renderer.h"
#include "state/psx_netplay.h"
#include "tests/debug/debug_client.h"
#include "tests/support/self_child.h"
#include "tests/support/starvation_probe.h"
#include "tests/support/stop_signal_end.h"
#include "tests/support/program_copy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_windows.h"
#include "tests/support/xvfb_self.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const std::string& kProgram = kvtest::shared_program();
const fs::path kDemo = fs::path(KV_BUILD_DIR) / "guest/demo";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The demo's game.toml with lines added at the top of some of its tables
// (each table name -> lines).
fs::path demo_config(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& add) {
  std::string text = read_text(kDemo / "game.toml");
  for (const auto& [table, lines] : add) {
    const std::string head = "[" + table + "]\n";
    const size_t at = text.find(head);
    if (at == std::string::npos)
      text += head + lines;
    else
      text.insert(at + head.size(), lines);
  }
  const fs::path p = dir / "game.toml";
  write_text(p, text);
  return p;
}

// The first unsigned number after "key": in a reply, or -1.
long long json_number(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(reply.c_str() + at + key.size() + 3);
}

// The program running on the demo; its output drained on a thread of its
// own so the program never blocks on the pipe.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {},
          const std::string& program = kProgram) {
    platform::SpawnOptions opts;
    opts.working_dir = dir.string();
    opts.extra_env = std::move(env);
    args.insert(args.begin(), program);
    started_ = platform::spawn_process(args, opts, &child_);
    if (started_)
      drain_ = std::thread([this] {
        char buf[4096];
        for (;;) {
          const ssize_t n = read(child_.output_fd, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard<std::mutex> lock(mu_);
          out_.append(buf, size_t(n));
        }
      });
  }
  ~Program() { stop(); }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid; }
  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  // Waits until the output holds `text`.
  bool wait_for(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool exited() {
    if (code_ >= 0) return true;
    int status = 0;
    if (waitpid(child_.pid, &status, WNOHANG) != child_.pid) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit code once the program ends by itself within `seconds`, else -1.
  int wait_exit(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return code_;
  }
  // SIGTERM (which the host loop honours as a stop request) and the code.
  int terminate() {
    if (!exited()) {
      kill(child_.pid, SIGTERM);
      wait_exit(30.0);
    }
    return code_;
  }
  void stop() {
    if (!started_) return;
    if (!exited()) {
      platform::terminate_process_group(&child_);
      code_ = 0;
    }
    if (drain_.joinable()) drain_.join();
    started_ = false;
  }

 private:
  bool started_ = false;
  platform::ChildProcess child_;
  std::thread drain_;
  std::mutex mu_;
  std::string out_;
  int code_ = -1;
};

// One SIGTERM to the program: it ends by itself (the seconds it took are
// printed) with code 0, and its run report tells of the ordered end.
void expect_one_sigterm_ends(Program& p, const fs::path& dir) {
  const kvtest::StopOutcome end = kvtest::stop_with_one_signal(p.pid(), SIGTERM, 60.0, [&](int* code) {
    if (!p.exited()) return false;
    *code = p.wait_exit(0);
    return true;
  });
  EXPECT_EQ(end.exit_code, 0) << "one SIGTERM, " << end.seconds << " s\n" << p.output();
  EXPECT_EQ(kvtest::ordered_stop_problem(dir), "") << p.output();
}

std::vector<std::string> demo_args(const fs::path& dir, const fs::path& config) {
  return {"--memcard-dir", (dir / "cards").string(), "--game", config.string(), "--disc",
          (kDemo / "demo_disc.cue").string()};
}

std::vector<std::string> headless_with_port(const fs::path& dir, const fs::path& config, uint16_t port) {
  std::vector<std::string> a = {"--headless", "--debug-port", std::to_string(port)};
  for (const std::string& s : demo_args(dir, config)) a.push_back(s);
  return a;
}

std::string listening(uint16_t port) {
  return "kestrovan: debug server LISTENING on 127.0.0.1:" + std::to_string(port);
}

std::string ask(uint16_t port, const std::string& cmd) { return request(port, "{\"cmd\":\"" + cmd + "\",\"id\":1}\n"); }
std::string ask_with(uint16_t port, const std::string& cmd, const std::string& fields) {
  return request(port, "{\"cmd\":\"" + cmd + "\",\"id\":1," + fields + "}\n");
}

// Polls `cmd` until `done` holds for its reply or `seconds` pass; the last
// reply.
template <class Done>
std::string poll_until(uint16_t port, const std::string& cmd, Done done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string r;
  while (std::chrono::steady_clock::now() < end) {
    r = ask(port, cmd);
    if (done(r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

// ---------------------------------------------------------------------------
// The guest core.

TEST(StartupProgram, PreciseSlicesFireFromTheStandinOnTheDemo) {
  TempDir dir;
  const uint16_t port = free_loopback_port();
  Program p(dir.path(), headless_with_port(dir.path(), kDemo / "game.toml", port), {"PSX_PRECISE_SLICE=1"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for(listening(port), 60.0)) << p.output();
  const std::string r =
      poll_until(port, "freeze_check", [](const std::string& s) { return json_number(s, "slice_fired") > 0; }, 60.0);
  EXPECT_GT(json_number(r, "slice_fired"), 0) << r;
  EXPECT_NE(p.output().find("kestrovan: overlay_region_floor = "), std::string::npos);
}

// Every delivery record of the demo's run reaches the debug server with the
// drive's DMA state; the demo's sector transfers (512 cycles each, with the
// drive's interrupt masked) are idle at the deliveries of a short run, so
// the active case is the module test's (DeliveryTest).
TEST(StartupProgram, DeliveryRecordsCarryTheDrivesDmaState) {
  TempDir dir;
  const uint16_t port = free_loopback_port();
  Program p(dir.path(), headless_with_port(dir.path(), kDemo / "game.toml", port));
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for(listening(port), 60.0)) << p.output();
  // The newest records read ten times a second until more than a hundred
  // deliveries were made and some were read (at most a minute of the demo).
  long long deliveries = 0;
  size_t fields = 0, entries = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && (deliveries <= 100 || entries == 0)) {
    const std::string r = request(port, "{\"cmd\":\"irqctx_ring\",\"id\":1,\"count\":4096}\n");
    deliveries = std::max(deliveries, json_number(r, "total"));
    for (size_t at = 0; (at = r.find("{\"seq\":", at)) != std::string::npos; ++at) ++entries;
    for (size_t at = 0; (at = r.find("\"cdrom_active\":", at)) != std::string::npos; ++at) ++fields;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(deliveries, 100) << "the demo's vblank and timer interrupts";
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(fields, entries);
}

// The renderer choice with netplay asked for (headless, in a child of this
// binary): OpenGL presents over the software renderer's authority (dual
// raster) and the simulation runs at scale 1; on the software renderer only
// the scale is pinned.
TEST(StartupProgram, NetplayRendererChoiceSetsThePresentationFlags) {
  struct Case {
    const char* mode;
    int32_t renderer;
    const char* want;
  };
  for (const Case& c : {Case{"gl", 1, "gl_present=1 sim_native=1 fbo=1 dual=1"},
                        Case{"sw", 0, "gl_present=0 sim_native=1 fbo=1 dual=0"}}) {
    if (const char* mode = child_mode()) {
      if (std::string(mode) != c.mode) continue;
      TempDir dir;
      StartupLaunch launch;
      launch.bios_path = std::string(KV_BUILD_DIR) + "/bios/openbios.bin";
      launch.memcard_dir = (dir / "cards").string();
      g_headless = 1;
      g_video_renderer = c.renderer;
      g_gl_fbo_present = 1;
      NetplayConfig netplay{};
      netplay.enabled = 1;
      const int rc = startup_init_devices(launch, nullptr, netplay);
      std::printf("rc=%d gl_present=%d sim_native=%d fbo=%d dual=%d\n", rc, s_netplay_gl_present,
                  s_netplay_sim_native_scale, g_gl_fbo_present, gl_renderer_cpu_auth_dual());
      std::fflush(stdout);
      std::_Exit(0);
    }
    SCOPED_TRACE(c.mode);
    TempDir cwd;
    const auto r = run_self_child(self_child(c.mode, cwd.path().string()));
    ASSERT_TRUE(r.started);
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
}

// ---------------------------------------------------------------------------
// A user's own BIOS image: the build's variant image, registered through a
// profile that game.toml names, chosen with openbios = false.

class UserBios : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string header =
        read_text(fs::path(KV_BUILD_DIR) / "generated/include/generated/bundled_bios_image.h");
    auto value = [&](const std::string& name) {
      const size_t at = header.find("#define " + name + " ");
      return at == std::string::npos ? 0ul : std::strtoul(header.c_str() + at + name.size() + 9, nullptr, 0);
    };
    const unsigned long rom_off = value("KV_BIOS_KERNEL_ROM_OFFSET"), ram = value("KV_BIOS_KERNEL_RAM"),
                        window = value("KV_BIOS_KERNEL_WINDOW"), shell = value("KV_BIOS_SHELL_RAM");
    ASSERT_NE(window, 0u) << "no kernel window in the bundled image's header";
    char copy[512];
    std::snprintf(copy, sizeof copy,
                  "[recompiler.runtime_exports]\nshell_entry_phys = \"0x%lX\"\n"
                  "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"0x%lX\"\nrom_hi = \"0x%lX\"\n"
                  "ram_lo = \"0x%lX\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\nkernel_bless = true\n",
                  shell, 0xBFC00000ul + rom_off, 0xBFC00000ul + rom_off + window - 1, 0x80000000ul + ram);
    write_text(dir_ / "seeds.txt", "");
    write_text(dir_ / "variant.toml", "[program]\nname = \"The second guest BIOS\"\nid = \"KVVARIANT\"\nrom = \"" +
                                          variant_.string() +
                                          "\"\nload_address = \"0xBFC00000\"\ntext_size = \"0x80000\"\n"
                                          "[recompiler]\nseeds = \"seeds.txt\"\n" + copy);
    config_ = demo_config(dir_.path(), {{"runtime", "openbios = false\n"},
                                        {"recompiler", "bios_config = \"" + (dir_ / "variant.toml").string() + "\"\n"}});
  }
  TempDir dir_;
  fs::path variant_ = fs::path(KV_BUILD_DIR) / "guest/bios/openbios_variant.bin";
  fs::path config_;
};

TEST_F(UserBios, BiosFlagBootsTheProfilesImage) {
  const uint16_t port = free_loopback_port();
  std::vector<std::string> args = headless_with_port(dir_.path(), config_, port);
  args.insert(args.end(), {"--bios", variant_.string()});
  Program p(dir_.path(), args);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for(listening(port), 60.0)) << p.output();
  const std::string info = ask(port, "bios_info");
  EXPECT_NE(info.find("\"image_id\":\"KVVARIANT\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"bundled\":0"), std::string::npos) << info;
  EXPECT_NE(info.find("\"match\":1"), std::string::npos) << "the loaded ROM is the profile's image: " << info;
  // The demo boots on it: its display comes on.
  const std::string shown = poll_until(
      port, "gpu_state",
      [](const std::string& s) { return json_number(s, "disabled") == 0 && json_number(s, "width") > 0; }, 90.0);
  EXPECT_EQ(json_number(shown, "disabled"), 0) << shown;
  const std::string out = p.output();
  EXPECT_NE(out.find("kestrovan: BIOS profile " + (dir_ / "variant.toml").string() +
                     ": image KVVARIANT (524288 bytes, CRC32 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan runtime: loading BIOS from " + variant_.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not used: the shipped BIOS image is in use"), std::string::npos) << out;
}

TEST_F(UserBios, AMismatchingFileIsReportedAndNothingBoots) {
  std::vector<uint8_t> other(0x80000, 0x5A);
  std::ofstream(dir_ / "other.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
  std::vector<std::string> args = {"--headless"};
  for (const std::string& s : demo_args(dir_.path(), config_)) args.push_back(s);
  args.insert(args.end(), {"--bios", (dir_ / "other.bin").string()});
  Program p(dir_.path(), args);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(60.0), 1) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("BIOS Mismatch: That BIOS (524288 bytes, CRC32 "), std::string::npos) << out;
  EXPECT_NE(out.find("This build accepts: KVVARIANT (512 KB)"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: no BIOS selected; exiting."), std::string::npos) << out;
}

// The start-up's line on which BIOS image runs, from where and why, for each
// way of choosing it; a named file that is missing is said on its own line.
TEST_F(UserBios, TheStartLineSaysWhichImageRunsAndWhy) {
  std::vector<uint8_t> other(0x80000, 0x5A);
  std::ofstream(dir_ / "other.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
  const std::string variant = variant_.string(), missing = (dir_ / "missing.bin").string(),
                    mismatch = (dir_ / "other.bin").string();
  const std::string profile = "bios_config = \"" + (dir_ / "variant.toml").string() + "\"\n";
  struct Case {
    const char* name;
    bool openbios;
    bool with_profile;
    std::vector<std::string> args;  // put before the demo's
    std::string settings;           // settings.toml beside the program, when not empty
    std::string bios_cfg;           // bios.cfg beside the program, when not empty
    std::vector<std::string> want;  // "@" stands for the program's folder
  };
  const Case cases[] = {
      {"no profile: --bios is not used, and a missing one is named", true, false, {"--bios", missing}, "", "",
       {"kestrovan: --bios " + missing + ": no such file\n",
        "kestrovan: --bios " + missing + " not used: the shipped BIOS image is in use",
        "kestrovan: BIOS OPENBIOS from @/bios/openbios.bin (the bundled image): openbios is on and this build has no "
        "selectable BIOS\n"}},
      {"a profile, nothing named", true, true, {}, "", "",
       {"kestrovan: BIOS OPENBIOS from @/bios/openbios.bin (the bundled image): openbios is on and no other BIOS was "
        "named\n"}},
      {"a profile, its image named", true, true, {"--bios", variant}, "", "",
       {"kestrovan: BIOS KVVARIANT from " + variant + " (a selectable image): named by --bios\n"}},
      {"a profile, a missing file named", true, true, {"--bios", missing}, "", "",
       {"kestrovan: --bios " + missing + ": no such file\n",
        "kestrovan: BIOS OPENBIOS from @/bios/openbios.bin (the bundled image): openbios is on and the named BIOS "
        "was not found\n"}},
      {"a profile, another image named", true, true, {"--bios", mismatch}, "", "",
       {"BIOS Mismatch: That BIOS (524288 bytes, CRC32 ",
        "kestrovan: BIOS OPENBIOS from @/bios/openbios.bin (the bundled image): openbios is on and the named BIOS is "
        "not an image of this build\n"}},
      {"openbios off, settings.toml names it", false, true, {}, "[bios]\npath = \"" + variant + "\"\n", "",
       {"kestrovan: BIOS KVVARIANT from " + variant + " (a selectable image): named by settings.toml [bios] path\n"}},
      {"openbios off, the BIOS argument names it", false, true, {variant}, "", "",
       {"kestrovan: BIOS KVVARIANT from " + variant + " (a selectable image): named by the BIOS argument\n"}},
      {"openbios off, bios.cfg remembers it", false, true, {}, "", variant + "\n",
       {"kestrovan: BIOS KVVARIANT from " + variant + " (a selectable image): remembered in bios.cfg\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    const fs::path program = place_program(run / "prog");
    if (!c.settings.empty()) write_text(run / "prog/settings.toml", c.settings);
    if (!c.bios_cfg.empty()) write_text(run / "prog/bios.cfg", c.bios_cfg);
    std::vector<std::pair<std::string, std::string>> add = {
        {"runtime", c.openbios ? "openbios = true\n" : "openbios = false\n"}};
    if (c.with_profile) add.push_back({"recompiler", profile});
    const fs::path config = demo_config(run.path(), add);
    std::vector<std::string> args = c.args;
    args.push_back("--headless");
    for (const std::string& a : demo_args(run.path(), config)) args.push_back(a);
    Program p(run.path(), args, {}, program.string());
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.wait_for("kestrovan runtime: loading BIOS from ", 60.0)) << p.output();
    p.stop();
    const std::string out = p.output();
    for (std::string want : c.want) {
      if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, (run / "prog").string());
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
    }
    // One such line.
    size_t lines = 0;
    for (const char* kind : {" (the bundled image): ", " (a selectable image): "})
      for (size_t at = out.find(kind); at != std::string::npos; at = out.find(kind, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
  }
}

// With openbios off a --bios naming no file is said first; the first-run
// text follows, with only what holds for this build's own image, and
// headless the program ends with code 1.
TEST_F(UserBios, AMissingBiosFileIsNamedAndNothingBoots) {
  const std::string missing = (dir_ / "dumps/scph1001.bin").string();
  std::vector<std::string> args = {"--headless"};
  for (const std::string& s : demo_args(dir_.path(), config_)) args.push_back(s);
  args.insert(args.end(), {"--bios", missing});
  Program p(dir_.path(), args);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(60.0), 1) << p.output();
  const std::string out = p.output();
  const size_t named = out.find("kestrovan: --bios " + missing + ": no such file\n");
  const size_t step1 = out.find("Kestrovan Demo \u2014 PlayStation BIOS needed: ");
  const size_t end = out.find("kestrovan: no BIOS selected; exiting.\n");
  ASSERT_NE(named, std::string::npos) << out;
  EXPECT_LT(named, step1) << out;
  EXPECT_NE(end, std::string::npos) << out;
  // The image it asks for is this build's own BIOS under another id: not a
  // console's dump. And no game.toml key names a BIOS.
  EXPECT_NE(out.find("In the next window, select your PlayStation BIOS. This build requires the exact image it was "
                     "compiled from: KVVARIANT (512 KB).\n\n(This is NOT the game disc"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("'.\n  Supply it on the command line:  --bios <path>\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("kestrovan runtime: loading BIOS"), std::string::npos) << out;
}

// Not headless, with no X server to reach: the first-run box goes through
// zenity, here a stand-in that records its arguments and picks nothing. The
// box holds the text wrapped to the box's width; stderr has it as given.
TEST_F(UserBios, TheFirstRunBoxIsWrappedAndStderrKeepsTheText) {
  const fs::path record = dir_ / "zenity-args";
  write_text(dir_ / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done >> '" +
                                  record.string() + "'\n");
  fs::create_directories(dir_ / "bin");
  fs::rename(dir_ / "zenity", dir_ / "bin/zenity");
  fs::permissions(dir_ / "bin/zenity", fs::perms::owner_all);
  const std::vector<std::string> env = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                        "DISPLAY=:kv-no-such-display", "WAYLAND_DISPLAY="};
  std::vector<std::string> args = demo_args(dir_.path(), config_);
  args.insert(args.end(), {"--bios", (dir_ / "missing.bin").string()});
  Program p(dir_.path(), args, env);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(60.0), 1) << p.output();
  const std::string out = p.output();
  const std::string caption = "Kestrovan Demo \u2014 PlayStation BIOS needed: ";
  const size_t from = out.find(caption);
  ASSERT_NE(from, std::string::npos) << out;
  // The text as the start-up gave it: up to the next line the program prints.
  const size_t to = out.find("\nkestrovan: ", from);
  const std::string text = out.substr(from + caption.size(), to - from - caption.size());
  ASSERT_NE(text.find("In the next window, select your PlayStation BIOS. This build requires the exact image"),
            std::string::npos)
      << text;
  const std::string wrapped = platform::wrap_message_text(text);
  ASSERT_NE(wrapped, text) << "a line of the text is longer than the box";
  const std::string args_seen = read_text(record);
  EXPECT_TRUE(args_seen.find("--text\n--\n" + wrapped + "\n--\n") != std::string::npos ||
              args_seen.find("--text=" + wrapped + "\n--\n") != std::string::npos)
      << args_seen;
  EXPECT_EQ(args_seen.find(text), std::string::npos) << args_seen;
  EXPECT_NE(out.find("kestrovan: no BIOS selected; exiting."), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The software renderer keeps the user's texture filter across the GP1(00h)
// resets the BIOS and the demo send.

TEST(StartupProgram, SoftwareRendererKeepsTheTextureFilterAcrossTheGuestsGpuReset) {
  struct Case {
    const char* filter;
    long long want;
  };
  for (const Case& c : {Case{"bilinear", 1}, Case{"nearest", 0}}) {
    SCOPED_TRACE(c.filter);
    TempDir dir;
    const fs::path config =
        demo_config(dir.path(), {{"video", std::string("texture_filtering = \"") + c.filter + "\"\n"}});
    const uint16_t port = free_loopback_port();
    std::vector<std::string> args = headless_with_port(dir.path(), config, port);
    args.insert(args.end(), {"--renderer", "software"});
    Program p(dir.path(), args);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for(listening(port), 60.0)) << p.output();
    // The demo's own display is on: both resets are behind.
    const std::string r = poll_until(
        port, "gpu_state",
        [](const std::string& s) { return json_number(s, "disabled") == 0 && json_number(s, "gp0_draw") > 0; },
        90.0);
    EXPECT_GT(json_number(r, "gp0_draw"), 0) << r;
    EXPECT_EQ(json_number(r, "texture_filter"), c.want) << r;
  }
}

// The 15-bit VRAM pixels of `rows` rows from (x, y), `w` wide (at most
// 128), through the debug server's vram_peek.
std::vector<uint16_t> vram_rows(uint16_t port, int x, int y, int w, int rows) {
  std::vector<uint16_t> px;
  for (int row = 0; row < rows; row += 128) {
    const int h = std::min(128, rows - row);
    const std::string r = ask_with(port, "vram_peek", "\"x\":" + std::to_string(x) + ",\"y\":" +
                                                          std::to_string(y + row) + ",\"w\":" + std::to_string(w) +
                                                          ",\"h\":" + std::to_string(h));
    const size_t at = r.find("\"hex\":\"");
    if (at == std::string::npos) return {};
    for (size_t i = at + 7; i + 4 <= r.size() && r[i] != '"'; i += 4)
      px.push_back(uint16_t(std::stoul(r.substr(i, 4), nullptr, 16)));
  }
  return px;
}

// With no arguments at all (no game configuration, no disc) the bundled
// BIOS stops on its no-disc screen: the dark red error fill with white text
// in three rows saying that no disc is inserted and how to start one, and
// nothing white above, between or below those rows.
TEST(StartupProgram, WithoutADiscTheBiosScreenSaysHowToStartOne) {
  TempDir dir;
  const uint16_t port = free_loopback_port();
  Program p(dir.path(), {"--headless", "--debug-port", std::to_string(port)});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for(listening(port), 60.0)) << p.output();
  ASSERT_TRUE(p.wait_for("kestrovan guest: BOOT ERROR: no disc", 60.0)) << p.output();
  std::vector<uint16_t> screen;
  // The text follows the log line; give the guest a moment to draw it.
  for (int tries = 0; tries < 200; ++tries) {
    screen.clear();
    for (int x = 0; x < 320; x += 128) {
      const int w = std::min(128, 320 - x);
      const std::vector<uint16_t> band = vram_rows(port, x, 0, w, 240);
      ASSERT_EQ(band.size(), size_t(w) * 240) << p.output();
      if (screen.empty()) screen.assign(320 * 240, 0);
      for (int y = 0; y < 240; ++y)
        for (int i = 0; i < w; ++i) screen[size_t(y) * 320 + size_t(x + i)] = band[size_t(y) * size_t(w) + size_t(i)];
    }
    if (std::count(screen.begin(), screen.end(), uint16_t(0x7FFF)) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  p.stop();
  const uint16_t kRed = 0x0090 >> 3;  // the fill 0x000090 in 15 bits
  const uint16_t kWhite = 0x7FFF;
  // White pixels per screen row; every pixel is the fill or the text.
  std::vector<int> white(240, 0);
  int other = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint16_t v = screen[size_t(y) * 320 + size_t(x)] & 0x7FFF;
      if (v == kWhite) ++white[size_t(y)];
      else if (v != kRed) ++other;
    }
  EXPECT_EQ(other, 0) << "pixels that are neither the fill nor the text";
  struct Band {
    int top, bottom;  // the rows a line of text may use
  } bands[] = {{80, 94}, {128, 135}, {144, 151}};
  for (const Band& b : bands) {
    int lit = 0;
    for (int y = b.top; y <= b.bottom; ++y) lit += white[size_t(y)];
    EXPECT_GT(lit, 40) << "no text in rows " << b.top << "-" << b.bottom;
  }
  for (int y = 0; y < 240; ++y) {
    const bool in_band = std::any_of(std::begin(bands), std::end(bands),
                                     [&](const Band& b) { return y >= b.top && y <= b.bottom; });
    if (!in_band) {
      EXPECT_EQ(white[size_t(y)], 0) << "row " << y;
    }
  }
  // The heading is drawn at twice the font's size: its rows come in pairs.
  for (int y = 80; y < 96; y += 2) EXPECT_EQ(white[size_t(y)], white[size_t(y) + 1]) << "row " << y;
}

// ---------------------------------------------------------------------------
// Windowed, in a child of this test binary on a virtual X server, on a 640x480
// screen: the window (twice the guest's 240 lines high) fills it, and
// Mesa's software OpenGL costs per window pixel.

// A windowed child that saw the machine too loaded for its case exits with
// this code, its figures printed; the parent then skips.
constexpr int kSkipCode = 77;

void run_windowed(const std::string& test, const std::string& screen) {
  bool no_xvfb = false;
  const auto r = run_self_under_xvfb("StartupWindowed." + test, screen,
                                     {"KV_XVFB_WINDOWED_CHILD=1", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1"},
                                     &no_xvfb);
  if (no_xvfb) GTEST_SKIP() << "Xvfb not installed";
  ASSERT_TRUE(r.started);
  if (r.exit_code == kSkipCode) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}
bool windowed_child() { return std::getenv("KV_XVFB_WINDOWED_CHILD") != nullptr; }

// The first top-level window whose title holds `name`, waited for up to
// `seconds`; 0 when none shows.
Window named_window(Display* d, const std::string& name, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (const Window found = kvtest::top_level_named(d, name)) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

// The program's top-level window (its title holds the demo's name), waited
// for up to 60 s.
Window program_window(Display* d) { return named_window(d, "Kestrovan Demo", 60.0); }

// The program's window with the input focus given to it (0 when none shows).
Window focus_program_window(Display* d) {
  const Window w = program_window(d);
  if (w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
  }
  return w;
}

void press(Display* d, Window w, KeySym sym) {
  for (int type : {KeyPress, KeyRelease}) {
    XEvent e{};
    e.xkey.type = type;
    e.xkey.display = d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.same_screen = True;
    e.xkey.keycode = XKeysymToKeycode(d, sym);
    e.xkey.time = CurrentTime;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

// settings.toml of each kind, through the program itself: a file that does
// not parse is moved aside, an earlier broken file kept under a number and
// both named; whatever else cannot be used as a file is named for what it is
// and left where it is. A named pipe nobody writes to does not hold the
// start-up.
TEST(StartupProgram, OnlyASettingsFileThatDoesNotParseIsMovedAndEveryOtherKindIsNamed) {
  TempDir run;
  const fs::path program = place_program(run / "prog");
  const fs::path settings = run / "prog/settings.toml";
  const std::string bad = settings.string() + ".bad";
  const std::string broken =
      "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
      "(renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" + bad + "\n\n";
  const std::string unusable =
      "Settings file ignored: settings.toml cannot be used, so this run takes no setting from it (renderer, BIOS/disc "
      "paths, everything).\n\n" + settings.string() + " ";
  const std::string unchanged = ".\n\nNothing was moved or changed.\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
    const char* moved = "";  // what settings.toml.bad then holds, "" when nothing moves
  };
  const Case cases[] = {
      {"a file that does not parse", [&] { write_text(settings, "[video\n"); },
       broken + "Fix the syntax error and restore the file.\n", "[video\n"},
      {"a second one", [&] { write_text(settings, "[audio\n"); },
       broken + "The broken file saved there before was moved to:\n" + bad +
           ".1\n\nFix the syntax error and restore the file.\n",
       "[audio\n"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); },
       unusable + "is a named pipe (FIFO), not a regular file" + unchanged},
      {"a folder", [&] { fs::create_directory(settings); }, unusable + "is a folder, not a regular file" + unchanged},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", settings); },
       unusable + "is a symbolic link to /dev/null, a character device, not a regular file" + unchanged},
      // A regular file whose read fails, whoever runs the program.
      {"a file that cannot be read", [&] { fs::create_symlink("/proc/self/mem", settings); },
       unusable + "cannot be read (Input/output error)" + unchanged},
      {"a file too large",
       [&] {
         write_text(settings, "");
         fs::resize_file(settings, (16u << 20) + 1);
       },
       unusable + "is too large (16777217 bytes, at most 16777216 bytes)" + unchanged},
  };
  const fs::path config = demo_config(run.path(), {});
  std::vector<std::string> args = {"--headless"};
  for (const std::string& a : demo_args(run.path(), config)) args.push_back(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(settings, ec);
    ASSERT_NO_FATAL_FAILURE(c.make());
    const fs::file_type kind = fs::symlink_status(settings).type();
    const std::string backup = read_text(bad);
    Program p(run.path(), args, {}, program.string());
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.wait_for("kestrovan runtime: loading BIOS from ", 60.0)) << p.output();
    p.stop();
    const std::string out = p.output();
    EXPECT_NE(out.find(c.said), std::string::npos) << c.said << "\n---\n" << out;
    if (*c.moved) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
      EXPECT_EQ(read_text(bad), c.moved);
    } else {
      EXPECT_EQ(fs::symlink_status(settings).type(), kind);
      EXPECT_EQ(read_text(bad), backup);
    }
  }
  EXPECT_EQ(read_text(bad + ".1"), "[video\n");
  EXPECT_FALSE(fs::exists(bad + ".2"));
}

// Slot variables the program cannot use are named with what they must be.
TEST(StartupProgram, SlotVariablesItCannotUseAreNamedWithTheRange) {
  const std::string range = " is not a save-state slot (the slots are 0 to 11)\n";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{"PSX_LOAD_SLOT=12", "PSX_SAVE_SLOT_AT=300:12"},
       {"kestrovan: WARNING: PSX_SAVE_SLOT_AT=300:12 ignored: \"12\"" + range,
        "kestrovan: WARNING: PSX_LOAD_SLOT=12 ignored: \"12\"" + range}},
      {{"PSX_LOAD_SLOT=three", "PSX_SAVE_SLOT_AT=300"},
       {"kestrovan: WARNING: PSX_SAVE_SLOT_AT=300 ignored: the value must be <frame>:<slot>, a frame number, a colon "
        "and a save-state slot from 0 to 11\n",
        "kestrovan: WARNING: PSX_LOAD_SLOT=three ignored: \"three\"" + range}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    TempDir dir;
    std::vector<std::string> args = {"--headless"};
    for (const std::string& a : demo_args(dir.path(), kDemo / "game.toml")) args.push_back(a);
    Program p(dir.path(), args, c.env);
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.wait_for("kestrovan runtime: executing from PC=", 60.0)) << p.output();
    p.stop();
    const std::string out = p.output();
    for (const std::string& line : c.said) EXPECT_NE(out.find(line), std::string::npos) << line << "---\n" << out;
    EXPECT_EQ(out.find(" staged"), std::string::npos) << out;
  }
}

TEST(StartupWindowed, SoftwareRendererStartsOnSdlsSoftwareDriver) {
  if (!windowed_child()) return run_windowed("SoftwareRendererStartsOnSdlsSoftwareDriver", "-screen 0 640x480x24");
  TempDir dir;
  std::vector<std::string> args = {"--renderer", "software"};
  for (const std::string& s : demo_args(dir.path(), kDemo / "game.toml")) args.push_back(s);
  Program p(dir.path(), args, {"SDL_RENDER_DRIVER=software"});
  ASSERT_TRUE(p.started());
  EXPECT_TRUE(p.wait_for("kestrovan: present cadence:", 60.0)) << p.output();
  // The demo runs on through its frames: Start (Return) on the title brings
  // the movie and the scene on sooner (a press that misses the title only
  // leaves it to run out), and the scene's frames follow.
  EXPECT_TRUE(p.wait_for("kestrovan guest: demo: card result", 60.0)) << p.output();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = focus_program_window(d);
  ASSERT_NE(w, Window(0)) << p.output();
  press(d, w, XK_Return);
  XCloseDisplay(d);
  EXPECT_TRUE(p.wait_for("kestrovan guest: demo: scene\n", 60.0)) << p.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(p.exited()) << p.output();
  EXPECT_EQ(p.terminate(), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("kestrovan: renderer backend requested: software"), std::string::npos) << out;
  EXPECT_EQ(out.find("SDL_CreateRenderer failed"), std::string::npos) << out;
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

TEST(StartupWindowed, TheDemoWindowCarriesTheProgramsIcon) {
  if (!windowed_child()) return run_windowed("TheDemoWindowCarriesTheProgramsIcon", "-screen 0 640x480x24");
  ASSERT_TRUE(fs::is_regular_file(fs::path(KV_BUILD_DIR) / "assets/kestrovan.png"))
      << "the icon is installed beside the executable";
  TempDir dir;
  Program p(dir.path(), demo_args(dir.path(), kDemo / "game.toml"));
  ASSERT_TRUE(p.started());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = program_window(d);
  ASSERT_NE(w, Window(0)) << p.output();
  const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The title comes with the window, the icon just after it: polled.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
  for (;;) {
    ASSERT_EQ(XGetWindowProperty(d, w, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after, &data),
              Success);
    if (data || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(data, nullptr) << "_NET_WM_ICON absent\n" << p.output();
  const long* v = reinterpret_cast<const long*>(data);
  ASSERT_GE(items, 2u);
  EXPECT_EQ(v[0], 64);
  EXPECT_EQ(v[1], 64);
  EXPECT_EQ(items, 2u + 64u * 64u);
  // An opaque pixel in the middle of the tile (ARGB).
  if (items == 2u + 64u * 64u) {
    EXPECT_EQ(uint32_t(v[2 + 32 * 64 + 32]) >> 24, 0xFFu);
  }
  XFree(data);
  XCloseDisplay(d);
  p.stop();
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// The window's picture as luma rows; none while the window is not shown
// (an image of an unmapped window is an X error).
std::vector<std::vector<double>> window_luma(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  std::vector<std::vector<double>> rows;
  if (a.map_state != IsViewable) return rows;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return rows;
  rows.assign(size_t(a.height), std::vector<double>(size_t(a.width)));
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      const double r = double((px >> 16) & 0xFF), g = double((px >> 8) & 0xFF), b = double(px & 0xFF);
      rows[size_t(y)][size_t(x)] = 0.299 * r + 0.587 * g + 0.114 * b;
    }
  XDestroyImage(img);
  return rows;
}

// The dark-row level: over 8-row runs of every fourth column, the darkest
// row against the brightest, the median of the runs that hold a lit
// picture. 1 with no scanlines; lower the deeper the dark band.
double dark_row_level(const std::vector<std::vector<double>>& rows) {
  std::vector<double> ratios;
  for (size_t y = 0; y + 8 <= rows.size(); y += 8)
    for (size_t x = 0; x < rows[y].size(); x += 4) {
      double lo = 1e9, hi = 0;
      for (size_t k = 0; k < 8; ++k) {
        lo = std::min(lo, rows[y + k][x]);
        hi = std::max(hi, rows[y + k][x]);
      }
      if (hi >= 16) ratios.push_back(lo / hi);
    }
  if (ratios.size() < 100) return -1;
  std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
  return ratios[ratios.size() / 2];
}

// The program's top-level window of the process `pid` (its _NET_WM_PID),
// waited for up to 60 s; 0 when none shows.
Window program_window_of(Display* d, pid_t pid) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    Window root_ret = 0, parent = 0, found = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        if (kvtest::window_name(d, kids[i]).find("Kestrovan Demo") == std::string::npos) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
          if (items == 1 && pid_t(*reinterpret_cast<const long*>(data)) == pid) found = kids[i];
          XFree(data);
        }
      }
      if (kids) XFree(kids);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// Scanlines on from the start with [video] scanline_strength, then F6 twice
// (off, on again): the same dark-row level both times, deeper with the
// strength. The three strengths run one program each; the second and third
// start while the first is read, so their start-up and boot overlap it. The
// screen holds the three 640x480 windows side by side: each is moved to its
// own third (no window manager runs, so the move is the test's alone)
// before the others can cover it.
TEST(StartupWindowed, ScanlineStrengthIsTheSameAtStartAndAfterF6) {
  // -noreset: the runs share one X server, which by default resets when its
  // last client leaves and may refuse a later run's connection meanwhile.
  if (!windowed_child())
    return run_windowed("ScanlineStrengthIsTheSameAtStartAndAfterF6", "-screen 0 1920x480x24 -noreset");
  const char* const strengths[] = {"0.0", "0.5", "1.0"};
  TempDir dirs[3];
  std::unique_ptr<Program> programs[3];
  const auto start = [&](size_t i) {
    const fs::path config =
        demo_config(dirs[i].path(), {{"video", std::string("scanlines = true\nscanline_strength = ") + strengths[i] +
                                                   "\nwindow_width = 640\n"}});
    programs[i] = std::make_unique<Program>(dirs[i].path(), demo_args(dirs[i].path(), config));
  };
  start(0);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window windows[3] = {};
  // The window of program i, found and moved to its third of the screen.
  const auto place = [&](size_t i) {
    if (!windows[i] && programs[i]->started()) windows[i] = program_window_of(d, programs[i]->pid());
    if (windows[i]) XMoveWindow(d, windows[i], 640 * int(i), 0);
    XSync(d, False);
    return windows[i] != 0;
  };
  double previous = 2.0;
  for (size_t run = 0; run < 3; ++run) {
    const std::string strength = strengths[run];
    SCOPED_TRACE(strength);
    Program& p = *programs[run];
    ASSERT_TRUE(p.started());
    for (size_t i = run; i < 3; ++i) {
      if (programs[i]) {
        ASSERT_TRUE(place(i)) << programs[i]->output();
      }
    }
    const Window w = windows[run];
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
    // Each reading waits for a lit picture in the window: the demo's first
    // frames come slowly under load, and a grab can fall on a dark frame
    // between scenes. With `settled` given, readings go on until one
    // satisfies it (or `within_s` ends): the reading after a key is taken
    // as soon as the window shows the key's effect.
    const auto lit_level = [&](int pause_ms, int within_s, const std::function<bool(double)>& settled = {}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      double level = dark_row_level(window_luma(d, w));
      const auto lit_by = std::chrono::steady_clock::now() + std::chrono::seconds(within_s);
      while ((level < 0 || (settled && !settled(level))) && std::chrono::steady_clock::now() < lit_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        level = dark_row_level(window_luma(d, w));
      }
      return level;
    };
    // The level holds from the first lit picture on; the reading that counts
    // is taken from a later frame.
    double at_start = lit_level(0, 90);
    if (run == 0) {
      start(1);
      start(2);
    }
    // Past the first picture the limits are hang guards: each reading ends
    // as soon as it shows what it waits for.
    if (at_start >= 0) at_start = lit_level(250, 60);
    const bool visible = strength != "0.0";
    press(d, w, XK_F6);
    // At strength 0 turning them off shows no change to wait for, and the
    // reading between the keys is only printed: the second key follows at
    // once, and the reading after it waits for both to be handled.
    const double off = visible ? lit_level(0, 60, [&](double v) { return v > at_start + 0.1; }) : lit_level(0, 60);
    press(d, w, XK_F6);
    const double after_f6 = lit_level(visible ? 0 : 1000, 60, [&](double v) { return std::abs(v - at_start) <= 0.06; });
    p.stop();
    const std::string out = p.output();
    ASSERT_GE(at_start, 0) << "no lit picture in the window\n" << out;
    if (visible) {
      EXPECT_GT(off, at_start + 0.1) << "the first F6 turned them off";
    }
    EXPECT_NEAR(after_f6, at_start, 0.06);
    EXPECT_LT(at_start, previous + 0.02) << "a deeper band for a higher strength";
    if (strength == "0.0") {
      EXPECT_GT(at_start, 0.9);
    }
    if (strength == "1.0") {
      EXPECT_LT(at_start, 0.6);
    }
    previous = at_start;
    std::printf("strength %s: dark-row level %.3f at start, %.3f off, %.3f after F6 again\n", strength.c_str(),
                at_start, off, after_f6);
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// The frame count of the heartbeat file in `dir` (-1 when unreadable).
long long heartbeat_frame(const fs::path& dir) {
  std::ifstream in(dir / "psx_freeze_heartbeat.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const size_t at = s.find("\"frame_count\":");
  return at == std::string::npos ? -1 : std::atoll(s.c_str() + at + 14);
}

// Runs xdotool with `args`; its output, or empty when it failed.
std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  const platform::ProcessResult r = platform::run_process_capture(args);
  return r.started && r.exit_code == 0 ? r.output : std::string();
}

// The demo's configuration without its disc line, as a first run has it.
void write_demo_config_without_disc(const fs::path& to) {
  std::string config = read_text(kDemo / "game.toml");
  const size_t disc_at = config.find("\ndisc = ");
  ASSERT_NE(disc_at, std::string::npos);
  config.erase(disc_at + 1, config.find('\n', disc_at + 1) - disc_at);
  write_text(to, config);
}

// The first run of a game whose configuration names no disc, with no
// disc.cfg: the "Step 2 of 2" box, then zenity's file picker. The test
// answers both as a user would, with real key presses: Return on the box,
// then the picker's location field (Ctrl+L), the disc's path and Return.
// The demo then boots from the picked disc and disc.cfg beside the program
// remembers it.
TEST(StartupWindowed, FirstRunPickInTheFilePickerStartsTheDemo) {
  if (!windowed_child()) {
    if (platform::find_on_path("zenity").empty() || platform::find_on_path("xdotool").empty())
      GTEST_SKIP() << "zenity or xdotool not installed (tools/packages.txt lists both)";
    return run_windowed("FirstRunPickInTheFilePickerStartsTheDemo", "-screen 0 1280x1024x24");
  }
  TempDir dir;
  const fs::path program = place_program(dir / "program");
  ASSERT_NO_FATAL_FAILURE(write_demo_config_without_disc(dir / "game.toml"));
  const fs::path disc = kDemo / "demo_disc.cue";
  Program p(dir.path(), {"--memcard-dir", (dir / "cards").string(), "--game", (dir / "game.toml").string()}, {},
            program.string());
  ASSERT_TRUE(p.started());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);

  const Window box = named_window(d, "game disc image needed", 60.0);
  ASSERT_NE(box, Window(0)) << "no Step 2 box\n" << p.output();
  EXPECT_NE(p.output().find("Step 2 of 2 \u2014 game disc image"), std::string::npos) << p.output();
  Window picker = 0;
  for (int tries = 0; tries < 5 && !picker; ++tries) {
    xdotool({"windowfocus", "--sync", std::to_string(box)});
    xdotool({"key", "Return"});
    picker = named_window(d, "Step 2 of 2: select", 5.0);
  }
  ASSERT_NE(picker, Window(0)) << "no file picker\n" << p.output();
  // The location field completes names as they are typed, and on a loaded
  // machine a late completion can spoil the text: the folder goes in first,
  // then the name, slowly. A wrong pick is reported and the picker opens
  // again, so each try looks for the picker anew; the run goes on once
  // the pick was good.
  for (int tries = 0; tries < 5; ++tries) {
    // A wrong pick's report comes first, in a box of its own.
    if (tries)
      if (const Window report = named_window(d, "Disc Image Not Found", 5.0)) {
        xdotool({"windowfocus", "--sync", std::to_string(report)});
        xdotool({"key", "Return"});
      }
    picker = named_window(d, "Step 2 of 2: select", tries ? 5.0 : 0.5);
    if (!picker) break;
    xdotool({"windowfocus", "--sync", std::to_string(picker)});
    xdotool({"key", "ctrl+l"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "60", disc.parent_path().string() + "/"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    xdotool({"type", "--delay", "120", disc.filename().string()});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    xdotool({"key", "Return"});
    if (p.wait_for("kestrovan guest: BIOS: kernel ready", 10.0)) break;
  }
  XCloseDisplay(d);
  EXPECT_TRUE(p.wait_for("kestrovan guest: BOOT: exec", 90.0)) << "the demo did not boot\n" << p.output();
  p.stop();
  EXPECT_EQ(read_text(dir / "program" / "disc.cfg"), (kDemo / "demo_disc.bin").string() + "\n")
      << "disc.cfg remembers the pick";
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// One SIGTERM while the first run's "Step 2 of 2" box is up, and while the
// file picker after it is up: the program closes the dialog (no window of
// it is left) and ends through the ordered shutdown with code 0.
TEST(StartupWindowed, OneSigtermEndsTheFirstRunDialog) {
  if (!windowed_child()) {
    if (platform::find_on_path("zenity").empty() || platform::find_on_path("xdotool").empty())
      GTEST_SKIP() << "zenity or xdotool not installed (tools/packages.txt lists both)";
    return run_windowed("OneSigtermEndsTheFirstRunDialog", "-screen 0 1280x1024x24");
  }
  const struct {
    const char* dialog;
    const char* title;  // a part of its window's title
  } cases[] = {{"box", "game disc image needed"}, {"picker", "Step 2 of 2: select"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    TempDir dir;
    const fs::path program = place_program(dir / "program");
    ASSERT_NO_FATAL_FAILURE(write_demo_config_without_disc(dir / "game.toml"));
    Program p(dir.path(), {"--memcard-dir", (dir / "cards").string(), "--game", (dir / "game.toml").string()}, {},
              program.string());
    ASSERT_TRUE(p.started());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = named_window(d, "game disc image needed", 60.0);
    ASSERT_NE(w, Window(0)) << "no Step 2 box\n" << p.output();
    for (int tries = 0; tries < 5 && std::string(c.dialog) == "picker"; ++tries) {
      xdotool({"windowfocus", "--sync", std::to_string(w)});
      xdotool({"key", "Return"});
      if (const Window picker = named_window(d, c.title, 5.0)) {
        w = picker;
        break;
      }
    }
    ASSERT_NE(kvtest::top_level_named(d, c.title), Window(0)) << "no " << c.dialog << "\n" << p.output();
    expect_one_sigterm_ends(p, dir.path());
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kvtest::top_level_named(d, c.title) && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kvtest::top_level_named(d, c.title), Window(0)) << "the " << c.dialog << " outlived the program";
    XCloseDisplay(d);
  }
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// The first run with a package enabled that targets the demo's disc: the
// "Step 2 of 2" box and the file picker come first (a zenity of the test's
// own on the PATH answers the picker with the demo's cue sheet and notes
// that it was asked), the package is then checked against the picked disc,
// fits it, and the demo boots.
TEST(StartupWindowed, FirstRunPickerComesBeforeADiscTargetedPackageIsChecked) {
  if (!windowed_child()) {
    if (platform::find_on_path("xdotool").empty())
      GTEST_SKIP() << "xdotool not installed (tools/packages.txt lists it)";
    return run_windowed("FirstRunPickerComesBeforeADiscTargetedPackageIsChecked", "-screen 0 1280x1024x24");
  }
  TempDir dir;
  const fs::path program = place_program(dir / "program");
  ASSERT_NO_FATAL_FAILURE(write_demo_config_without_disc(dir / "game.toml"));
  // The package fits the demo's disc alone (its data file's SHA-256).
  const platform::ProcessResult sum = platform::run_process_capture({"sha256sum", (kDemo / "demo_disc.bin").string()});
  ASSERT_EQ(sum.exit_code, 0) << sum.output;
  fs::create_directories(dir / "program/mods/packages/p/1.0.0");
  write_text(dir / "program/mods/packages/p/1.0.0/manifest.toml",
             "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"KVDEMO\"\n"
             "disc_sha256 = \"" + sum.output.substr(0, 64) + "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
             "default_enabled = true\n");
  fs::create_directories(dir / "bin");
  write_text(dir / "bin/zenity",
             "#!/bin/sh\ncase \"$*\" in *--file-selection*) echo picked >> '" + (dir / "picked").string() +
                 "'; echo '" + (kDemo / "demo_disc.cue").string() + "';; esac\nexit 0\n");
  fs::permissions(dir / "bin/zenity", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Program p(dir.path(), {"--memcard-dir", (dir / "cards").string(), "--game", (dir / "game.toml").string()},
            {"PATH=" + (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}, program.string());
  ASSERT_TRUE(p.started());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The box is answered with Return whenever it shows, until the picker
  // was asked (where SDL cannot show a box, the test's zenity takes it).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(dir / "picked") && !p.exited() && std::chrono::steady_clock::now() < until) {
    if (const Window box = kvtest::top_level_named(d, "game disc image needed")) {
      xdotool({"windowfocus", "--sync", std::to_string(box)});
      xdotool({"key", "Return"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  XCloseDisplay(d);
  EXPECT_TRUE(fs::exists(dir / "picked")) << "the picker was not asked\n" << p.output();
  EXPECT_TRUE(p.wait_for("kestrovan guest: BOOT: exec", 90.0)) << "the demo did not boot\n" << p.output();
  p.stop();
  const std::string out = p.output();
  EXPECT_EQ(out.find("cannot launch with selected mods"), std::string::npos) << out;
  EXPECT_LT(out.find("Step 2 of 2 \u2014 game disc image"), out.find("kestrovan guest: BOOT: exec")) << out;
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// The save-state menu is open once the heartbeat's frame count stands
// still: the same over a second of heartbeats (the demo would count 60
// frames meanwhile), waited for up to 60 s. The program tells of the open
// menu no other way, so a machine too starved to keep the guest moving can
// pass for it: the tests judge what follows only when the machine was not.
struct FramesStood {
  bool stood = false;
  long long frame = -1;                          // the count that stood
  std::chrono::steady_clock::time_point since;  // when it was first seen
};
FramesStood wait_for_frames_to_stand(const fs::path& dir) {
  FramesStood r{false, heartbeat_frame(dir), std::chrono::steady_clock::now()};
  const auto held_by = r.since + std::chrono::seconds(60);  // a hang guard
  while (!r.stood && std::chrono::steady_clock::now() < held_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long now = heartbeat_frame(dir);
    if (now != r.frame) {
      r.frame = now;
      r.since = std::chrono::steady_clock::now();
    }
    r.stood = std::chrono::steady_clock::now() - r.since >= std::chrono::seconds(1);
  }
  return r;
}

// A windowed child's case that a starved machine kept from its condition:
// skipped with the figures when the probe saw the starving, else failed.
void skip_if_starved(const kvtest::StarvationProbe& probe, const std::string& what) {
  if (!probe.starved()) return;
  std::printf("%s: %s\n", what.c_str(), probe.figures().c_str());
  std::fflush(stdout);
  std::_Exit(kSkipCode);
}

// The demo started in a window of the test's X server, the window given the
// input focus, and waited on until `running` holds (a hang guard of 120 s).
struct WindowedDemo {
  TempDir dir;
  std::unique_ptr<Program> p;
  Display* d = nullptr;
  Window w = 0;
};
void start_windowed_demo(WindowedDemo* demo, const std::function<bool()>& running, const std::string& what) {
  const kvtest::StarvationProbe probe;
  const fs::path config = demo_config(demo->dir.path(), {});
  demo->p = std::make_unique<Program>(demo->dir.path(), demo_args(demo->dir.path(), config));
  ASSERT_TRUE(demo->p->started());
  demo->d = XOpenDisplay(nullptr);
  ASSERT_NE(demo->d, nullptr);
  demo->w = focus_program_window(demo->d);
  ASSERT_NE(demo->w, Window(0)) << demo->p->output();
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!running() && !demo->p->exited() && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (running()) return;
  if (!demo->p->exited()) skip_if_starved(probe, what + " not reached in 120 s");
  FAIL() << what << " not reached\n" << demo->p->output();
}

// One SIGTERM while the F7 menu holds the guest ends the program through
// the ordered shutdown, with the demo's save whole on its card.
TEST(StartupWindowed, OneSigtermEndsTheProgramWithTheSaveStateMenuOpen) {
  if (!windowed_child()) return run_windowed("OneSigtermEndsTheProgramWithTheSaveStateMenuOpen", "-screen 0 320x240x24");
  WindowedDemo demo;
  const fs::path card = demo.dir / "cards" / "card1.mcd";
  ASSERT_NO_FATAL_FAILURE(start_windowed_demo(
      &demo, [&] { return read_text(card).find("BAKV-00001DEMO") != std::string::npos; }, "the demo's save"));
  Program& p = *demo.p;
  const kvtest::StarvationProbe probe;
  press(demo.d, demo.w, XK_F7);
  const FramesStood held = wait_for_frames_to_stand(demo.dir.path());
  if (!held.stood) skip_if_starved(probe, "the frames never stood after F7");
  ASSERT_TRUE(held.stood) << "F7 did not hold the guest\n" << p.output();
  expect_one_sigterm_ends(p, demo.dir.path());
  XCloseDisplay(demo.d);
  EXPECT_EQ(read_text(card).size(), 131072u);
  EXPECT_NE(read_text(card).find("BAKV-00001DEMO"), std::string::npos);
  // Frames that moved after the count stood show a guest that was only slow
  // (a loaded machine), not held by the menu: the signal then came outside
  // the case this test is about.
  if (const long long last = heartbeat_frame(demo.dir.path()); last != held.frame && !testing::Test::HasFailure()) {
    std::printf("frames %lld stood for a second, then ran to %lld: the menu was not open; %s\n", held.frame, last,
                probe.figures().c_str());
    std::_Exit(kSkipCode);
  }
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// The F7 menu holds the guest for 30 s while its loop feeds the freeze
// watchdog: the frame count stands still and no freeze dump is written.
// The menu re-presents its held frame all the while: a 320x240 screen (and
// so window) keeps those presents cheap under Mesa's software OpenGL.
TEST(StartupWindowed, SaveStateMenuOpenThirtySecondsWritesNoFreezeDump) {
  if (!windowed_child()) return run_windowed("SaveStateMenuOpenThirtySecondsWritesNoFreezeDump", "-screen 0 320x240x24");
  WindowedDemo demo;
  const fs::path& dir = demo.dir.path();
  ASSERT_NO_FATAL_FAILURE(start_windowed_demo(&demo, [&] { return heartbeat_frame(dir) >= 60; }, "frame 60"));
  Program& p = *demo.p;
  // A run slowed by a loaded machine may have dumped before; only the
  // menu's own time counts.
  const auto dumps = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = dumps();
  const kvtest::StarvationProbe probe;
  press(demo.d, demo.w, XK_F7);
  // The 30 s count from the first of the heartbeats that show the menu open.
  const FramesStood held = wait_for_frames_to_stand(dir);
  if (!held.stood) skip_if_starved(probe, "the frames never stood after F7");
  ASSERT_TRUE(held.stood) << "F7 did not hold the guest\n" << p.output();
  std::this_thread::sleep_until(held.since + std::chrono::seconds(30));
  const long long held_after = heartbeat_frame(dir);
  const std::vector<std::string> while_held = dumps();
  // Frames that moved after the count stood for a second: either the menu
  // let the guest go, or it was never open and a starved guest only paused.
  if (held_after != held.frame)
    skip_if_starved(probe, "frames " + std::to_string(held.frame) + " stood for a second, then ran to " +
                               std::to_string(held_after));
  press(demo.d, demo.w, XK_Escape);
  // The heartbeat file is rewritten every 100 ms: the first count past the
  // held one shows the guest running again.
  long long resumed = heartbeat_frame(dir);
  const auto resumed_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang guard
  while (resumed <= held_after && std::chrono::steady_clock::now() < resumed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resumed = heartbeat_frame(dir);
  }
  XCloseDisplay(demo.d);
  p.stop();
  // The menu's loop feeds the watchdog only when it gets the processor.
  if (while_held != before) skip_if_starved(probe, "a freeze dump came while the menu was open");
  EXPECT_EQ(held_after, held.frame) << "the menu held the guest\n" << p.output();
  EXPECT_GT(resumed, held_after) << "Esc closed the menu";
  EXPECT_EQ(while_held, before) << "a freeze dump written while the menu was open\n" << p.output();
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

}  // namespace
