// The disc reader as plain functions over an opaque handle (a heap-allocated
// PS1::ISOReader), for the CD-ROM drive. Every function accepts a null
// handle, which stands for no disc, and answers it with a neutral value.
//
// This is the one place where the mod runtime's disc patches apply: each
// successful read is passed to mod_runtime_patch_disc_sector on the caller's
// buffer before it is returned, so the guest sees the patched disc while
// users of PS1::ISOReader itself see the stock image. A patch never fails a
// read. LBAs are ints; a negative one lies on no disc and reads fail.
#pragma once
#include <cstdint>

extern "C" {

// Null when the image cannot be opened (nothing stays allocated).
void* iso_open(const char* path);
// 2,048 bytes of user data into `buffer`; 1 on success, else 0.
int iso_read_sector(void* handle, int lba, uint8_t* buffer);
// The 2,352-byte raw sector; 0 when `length` is below 2,352, on a cooked
// image, or when the read fails.
int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length);
int iso_sector_count(void* handle);         // 0 without a handle
int iso_track_count(void* handle);          // 1 without a handle
int iso_track_start_lba(void* handle, int track);
int iso_track_pregap_lba(void* handle, int track);
int iso_track_is_audio(void* handle, int track);  // 0 or 1
void iso_close(void* handle);

}  // extern "C"
