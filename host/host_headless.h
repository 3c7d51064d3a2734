// The headless switch: non-zero when the program runs without a window (no
// events, no input sampling from devices, no rumble, no presentation, no
// message box or file picker). Set by --headless or PSX_HEADLESS at
// start-up; nothing clears it. Process-wide.
#pragma once

extern int g_headless;
