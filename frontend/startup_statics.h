// Objects of the start-up that live for the whole process: built before
// SDL_main, released at exit.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Bezel artwork a mod may name; empty = none.
extern std::string g_bezel_path;
// Serialises the present-shot requests of the host loop.
extern std::mutex s_present_shot_mtx;
// A mod's pad mode override per player; -1 = none.
extern int32_t g_mod_controller_mode_override[2];
// Netplay TOC fingerprint per upper-cased disc image stem.
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
// The session disc's TOC fingerprint (netplay).
extern std::string g_session_disc_fp;
