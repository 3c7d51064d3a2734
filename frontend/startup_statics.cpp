#include "frontend/startup_statics.h"

std::string g_bezel_path;
std::mutex s_present_shot_mtx;
int32_t g_mod_controller_mode_override[2] = {-1, -1};
std::unordered_map<std::string, std::string> g_disc_netplay_fps = [] {
  std::unordered_map<std::string, std::string> m;
  m.max_load_factor(1.0f);
  return m;
}();
std::string g_session_disc_fp;
