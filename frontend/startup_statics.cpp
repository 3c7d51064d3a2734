/*
 * Defines the netplay disc-check results, empty and false until set.
 */
#include "frontend/startup_statics.h"

std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
