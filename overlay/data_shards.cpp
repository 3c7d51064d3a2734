// Data-shard notes. Least form: see overlay/data_shards.h.
#include "overlay/data_shards.h"

int g_ds_recording = 0;

void ds_note_read(uint32_t, uint32_t) {}

void ds_note_write(uint32_t, uint32_t) {}

void ds_note_dma_write() {}

void ds_init(const char*, const char*) {}
