/* The movie: a clip of MDEC macroblock streams read from the disc
   (DATA\MOVIE.CLP, made by tools/mkclip), decoded one frame per vblank:
   the frame's words go to the MDEC by DMA channel 0, its pixels come back
   by DMA channel 1 and go to VRAM by DMA channel 2. */
#ifndef DEMO_MOVIE_H
#define DEMO_MOVIE_H

#include "../lib/types.h"

#define MOVIE_MAX_W 256
#define MOVIE_MAX_H 192
#define MOVIE_MAX_FRAMES 64

/* Reads and checks the clip, blanks both framebuffers and uploads the
   decoder's tables and frame 0. Returns the clip's frames, 0 when there is none. */
u32 movie_load(void);
/* Takes frame n's pixels from the decoder into the framebuffer being
   drawn, centred, then feeds frame n + 1 so that it decodes meanwhile. */
void movie_frame(u32 n);
/* Resets the decoder, dropping a frame decoded ahead. */
void movie_end(void);

#endif
