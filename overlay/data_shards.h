// The data-shard recorder's notes from the memory bus.
//
// Least form until data shards are built: no capture is ever armed, so the
// notes do nothing.
#pragma once
#include <cstdint>

// Nonzero while a data-shard capture is armed.
extern int g_ds_recording;

void ds_note_read(uint32_t addr, uint32_t size);
void ds_note_write(uint32_t addr, uint32_t size);
// DMA wrote memory during an armed capture.
void ds_note_dma_write();
// The store of recorded shards for the game, under the overlay cache root.
// Least form: no shard is ever recorded or replayed, so nothing is kept.
void ds_init(const char* cache_root, const char* game_id);
