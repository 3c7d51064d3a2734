// Objects of the start-up that live for the whole process: built before
// SDL_main, released at exit.
#pragma once
#include <string>

// The session disc's TOC fingerprint (netplay).
extern std::string g_session_disc_fp;
// The netplay disc check passed: eligible with a TOC fingerprint.
extern bool g_session_netplay_disc_ok;
