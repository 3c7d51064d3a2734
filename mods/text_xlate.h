// In-game text translation.
//
// Least form until the translation tables are built: no VRAM patches are
// ever loaded, so an upload is left as it is.
#pragma once

// Called after every finished CPU-to-VRAM upload with its rectangle; may
// patch the uploaded pixels with translated ones.
void text_xlate_vram_upload(int x, int y, int w, int h);

#include <cstdint>

struct CPUState;

// Per-dispatch hook: may replace text records addressed by a0-a3 with their
// translations in RAM. Least form: no tables are loaded, so nothing changes.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t addr);

#include <string>

// Starts text translation with the tables under "<project_root>/translations"
// in `language` (PSX_LANG, when set and not empty, wins). Least form: no
// table is read; only the active language is kept.
void text_xlate_init(const std::string& project_root, const std::string& language);
// Switches to `language` (PSX_LANG still wins) when it differs.
void text_xlate_set_language(const std::string& language);
// The active language; empty before text_xlate_init.
const std::string& text_xlate_language();
