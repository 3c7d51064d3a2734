/* Sound: two ADPCM samples (made at build time, gen_assets.py) moved into
   sound RAM by DMA channel 4 and played on SPU voices 0 (a looping tone)
   and 1 (a one-shot effect, through the reverb). */
#ifndef DEMO_SOUND_H
#define DEMO_SOUND_H

#include "../lib/types.h"

/* Sets the SPU up, uploads the samples and checks them by reading them
   back; returns DEMO_SPU_UPLOADED when they arrived intact, else 0. */
u32 sound_init(void);
void sound_tone_on(void);
void sound_effect(void);

/* The CD-audio capture buffer for the left channel: the first 1 KiB of
   sound RAM, which the SPU fills with the CD samples it takes. */
#define SOUND_CAPTURE_BYTES 0x400u

/* Reads the left CD capture buffer back by DMA channel 4; returns how many
   of its 512 samples are not zero. */
u32 sound_capture_nonzero(void);

#endif
