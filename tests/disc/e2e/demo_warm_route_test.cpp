// End to end: the demo started the way the program starts it (command line,
// configuration assembly, device start-up, guest entry), with a game.toml
// that adds a warm CD route along the demo's own lookup of DATA\DEMO.DAT:
// armed at the root directory, then the DATA directory and the file itself,
// LBAs read from the disc's directory by the test. The run goes on in a
// child process until the demo's status block reports the data file; the
// child sends the status and the route's counters back.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "disc/cdrom_speed.h"
#include "disc/iso_reader.h"
#include "frontend/command_line.h"
#include "frontend/bios_selection.h"
#include "frontend/config_assembly.h"
#include "frontend/disc_selection.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_guest.h"
#include "frontend/startup_launch.h"
#include "gpu/gpu.h"
#include "guest/demo_expected.h"
#include "host/host_loop.h"
#include "platform/exe_path.h"
#include "state/psx_netplay.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {

const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";
const std::string& kProgram = kvtest::shared_program();
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();
constexpr int kRate = 64;
constexpr int kVblankLimit = 3600;

struct Report {
  uint32_t cd_result, cd_size, cd_checksum;
  int routes, active;
  uint64_t matches, sectors;
};

int s_fd = -1;
int s_vblanks;

void send(const Report& r) {
  (void)!write(s_fd, &r, sizeof r);
  _exit(0);
}

// After the host loop's own work: once the demo reports its data file, the
// status and the route's counters go to the parent.
void observe_vblank() {
  sdl_vblank_present();
  const auto* st = reinterpret_cast<const demo_status*>(memory_get_ram_ptr() + DEMO_STATUS_PHYS);
  const bool reported = st->magic == DEMO_STATUS_MAGIC && st->cd_result != DEMO_CD_PENDING;
  if (!reported && ++s_vblanks < kVblankLimit) return;
  const CdWarmRouteStats w = cdrom_warm_route_stats();
  send(Report{st->cd_result, st->cd_size, st->cd_checksum, w.routes, w.active, w.matches, w.sectors});
}

// The program's start-up in this process, as its entry runs it.
[[noreturn]] void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = int(args.size());
  CommandLineOptions opts;
  opts.joined_args.reserve(args.size());
  psx_netplay_config_defaults(&opts.netplay);
  parse_command_line(argc, argv.data(), opts);
  apply_headless_switch();
  LaunchValues lv;
  if (startup_assemble_configuration(argc, argv.data(), opts, lv)) _exit(2);
  const auto bios = resolve_bios_for_runtime(opts.bios_path, argv[0], opts.explicit_bios);
  const auto disc = resolve_disc_for_runtime(lv.configured_disc, opts.disc_path, lv.game_id, argv[0]);
  if (startup_commit_mods(opts, disc, lv)) _exit(2);
  StartupLaunch run;
  startup_launch_fill(run, lv, bios.string(), disc.string());
  if (startup_init_devices(run, argv[0], opts.netplay)) _exit(3);
  gpu_set_vblank_callback(observe_vblank);
  startup_enter_guest(run, argv[0]);
  _exit(4);  // the guest's dispatch returned
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DemoWarmRoute, TheDemosLookupOfItsDataFileRunsUnderTheRoute) {
  // The demo's set-location targets, from the disc's directory.
  PS1::ISOReader iso;
  ASSERT_TRUE(iso.Open(kDemo + "demo_disc.cue")) << iso.LastError();
  uint32_t root = 0, root_size = 0;
  iso.GetRootDirectory(&root, &root_size);
  PS1::ISOFileEntry data_dir{}, data_file{};
  ASSERT_TRUE(iso.FindFile("DATA", data_dir));
  ASSERT_TRUE(iso.FindFile("DATA/DEMO.DAT", data_file));
  ASSERT_GT(root, 16u);

  kvtest::TempDir dir;
  const std::string toml = (dir / "game.toml").string();
  {
    std::ofstream out(toml);
    out << read_text(kDemo + "game.toml") << "\n[[runtime.warm_cd_routes]]\narm_lba = " << root
        << "\nlbas = [" << data_dir.lba << ", " << data_file.lba << "]\ninstant_max_per_frame = " << kRate << "\n";
  }
  const std::string log = (dir / "output.txt").string();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    s_fd = fds[1];
    std::freopen(log.c_str(), "w", stdout);
    dup2(fileno(stdout), 2);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // The start-up runs in this process: its executable is the program's
    // copy, so what it keeps beside itself (mods/state.toml) goes there.
    platform::set_executable_path_for_test(kProgram);
    run_program({kProgram, "--headless", "--bios", kBios, "--game", toml, "--disc", kDemo + "demo_disc.cue",
                 "--memcard-dir", (dir / "cards").string()});
  }
  close(fds[1]);
  Report r{};
  pollfd p{fds[0], POLLIN, 0};
  ssize_t got = 0;
  if (poll(&p, 1, 120000) > 0) got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  if (got != ssize_t(sizeof r)) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  const std::string out = read_text(log);
  ASSERT_EQ(got, ssize_t(sizeof r)) << "child status " << status << "\n" << out;

  EXPECT_NE(out.find("kestrovan: warm CD route armed at LBA " + std::to_string(root) + " (2 entries, " +
                     std::to_string(kRate) + " sectors/frame)\n"),
            std::string::npos)
      << out;
  uint32_t size = 0;
  const uint32_t checksum = demo_expected::data_checksum(&size);
  EXPECT_EQ(r.cd_result, uint32_t(DEMO_CD_OK)) << out;
  EXPECT_EQ(r.cd_size, size);
  EXPECT_EQ(r.cd_checksum, checksum);
  EXPECT_EQ(r.routes, 1);
  EXPECT_EQ(r.matches, 1u);
  EXPECT_EQ(r.active, 1) << "the route is still followed after the file";
  EXPECT_GE(r.sectors, uint64_t((size + 2047) / 2048)) << "the file's sectors came under the route";
}

}  // namespace
