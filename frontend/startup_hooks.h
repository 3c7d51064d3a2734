// Installs the services' functions into the console's hook record
// (core/psx_hooks.h) and the renderer's (render/render_hooks.h). SDL_main runs it first, before any service or device
// starts; tests that drive a service through the console run it in their
// fixture. Calling it again is harmless.
#pragma once

void startup_install_core_hooks();
