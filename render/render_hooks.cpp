// The renderer's hook record; every member starts null (the service absent).
#include "render/render_hooks.h"

RenderHooks g_render_hooks = {};
