// Installs the services' functions into the console's hook record
// (core/psx_hooks.h) and the renderer's (render/render_hooks.h). SDL_main runs it first, before any service or device
// starts; tests that drive a service through the console run it in their
// fixture. Calling it again is harmless.
#pragma once

void startup_install_core_hooks();

// Installs the start-up's, the front-end control's and the debugger's
// functions into the host's hook record (host/host_hooks.h): the ordered
// shutdown, the netplay exit, the aspect setters, the audio device face,
// the stick conversion and the frame recorder; and the dialogs' stop hooks
// (platform/dialog.h), so that a stop signal ends a box or the picker and
// the program. Run with the core hooks;
// calling it again is harmless.
void startup_install_host_hooks();
