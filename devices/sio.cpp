#include "devices/sio.h"

int sio_netplay_canonicalize_session_pads(int) { return 0; }
