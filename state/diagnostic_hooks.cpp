/*
 * Defines the single hook table, value-initialised so each hook starts null.
 */
#include "state/diagnostic_hooks.h"

DiagnosticHooks g_diagnostic_hooks{};
