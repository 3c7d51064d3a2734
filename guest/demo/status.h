/* The demo's status block: what the game saw, at a fixed RAM address so
   that tests can read it. Layout shared with the host (README.md). */
#ifndef DEMO_STATUS_H
#define DEMO_STATUS_H

#include "../lib/types.h"

#define DEMO_STATUS_PHYS  0x001F0000u
#define DEMO_STATUS_ADDR  0x801F0000u
#define DEMO_STATUS_MAGIC 0x4D44564Bu /* "KVDM" */
#define DEMO_STATUS_VERSION 1u

enum { DEMO_PHASE_BOOT = 0, DEMO_PHASE_TITLE = 1, DEMO_PHASE_SCENE = 2, DEMO_PHASE_MOVIE = 3 };

/* CD outcome */
enum {
  DEMO_CD_PENDING = 0,
  DEMO_CD_OK = 1,
  DEMO_CD_DRIVE_ERROR = 2,  /* the drive failed (see cd_error) */
  DEMO_CD_NOT_FOUND = 3,    /* no DATA\DEMO.DAT on the disc */
  DEMO_CD_TOO_LARGE = 4,    /* larger than the demo's buffer */
};

/* memory-card outcome */
enum {
  DEMO_CARD_PENDING = 0,
  DEMO_CARD_OK = 1,           /* saved, read back and compared */
  DEMO_CARD_NO_CARD = 2,      /* nothing answered in slot 1 */
  DEMO_CARD_UNFORMATTED = 3,  /* frame 0 does not start with "MC" */
  DEMO_CARD_FULL = 4,         /* no free directory entry */
  DEMO_CARD_IO_ERROR = 5,     /* a transfer failed or was refused */
  DEMO_CARD_MISMATCH = 6,     /* what was read back differs */
};

/* CD audio outcome: the XA stream under the movie, track 2 after it */
enum {
  DEMO_AUDIO_PENDING = 0,
  DEMO_AUDIO_STARTED = 1,      /* the drive took the commands */
  DEMO_AUDIO_DRIVE_ERROR = 2,  /* refused or not answered (no audio track, say) */
  DEMO_AUDIO_NOT_FOUND = 3,    /* no DATA\STREAM.XA on the disc */
};

/* SPU bits */
#define DEMO_SPU_UPLOADED   0x1u /* samples in sound RAM, read back intact */
#define DEMO_SPU_TONE_ON    0x2u
#define DEMO_SPU_EFFECT_ON  0x4u

typedef struct {
  u32 magic;          /* 0x00 DEMO_STATUS_MAGIC once running */
  u32 version;        /* 0x04 */
  u32 phase;          /* 0x08 DEMO_PHASE_* */
  u32 frames;         /* 0x0C frames drawn and shown */
  u32 vblanks;        /* 0x10 vblank events seen */
  u32 rcnt_events;    /* 0x14 root counter 2 events (handler calls) */
  u32 pad_buttons;    /* 0x18 pad 1: buttons (active low) | id << 16; 0 when no pad */
  u32 pad_sticks;     /* 0x1C pad 1 analog: rx | ry << 8 | lx << 16 | ly << 24 */
  u32 pad_polls;      /* 0x20 polls that a pad answered */
  u32 sprite_xy;      /* 0x24 the pad-moved sprite: x | y << 16 */
  u32 gte_probe;      /* 0x28 checksum of the GTE results of the fixed probe */
  u32 gte_probe_faces;/* 0x2C faces of the probe that face the camera */
  u32 gte_frame;      /* 0x30 checksum of the last frame's GTE results */
  u32 cd_result;      /* 0x34 DEMO_CD_* */
  u32 cd_error;       /* 0x38 the drive error code when cd_result is DEMO_CD_DRIVE_ERROR */
  u32 cd_size;        /* 0x3C bytes of DEMO.DAT */
  u32 cd_checksum;    /* 0x40 FNV-1a (32-bit) of DEMO.DAT */
  u32 card_result;    /* 0x44 DEMO_CARD_* */
  u32 card_block;     /* 0x48 the block used (1-15) */
  u32 card_counter;   /* 0x4C the save counter written (the loaded one + 1) */
  u32 spu;            /* 0x50 DEMO_SPU_* */
  u32 gpu_lists;      /* 0x54 ordering tables sent by DMA */
  u32 dma_timeouts;   /* 0x58 waits for a DMA or the GPU that gave up */
  u32 vblank_timeouts;/* 0x5C frames whose vblank wait gave up */
  u32 movie_frames;   /* 0x60 movie frames shown */
  u32 movie_dma_in;   /* 0x64 words sent to the MDEC by DMA channel 0 */
  u32 movie_dma_out;  /* 0x68 words read from the MDEC by DMA channel 1 */
  u32 xa_result;      /* 0x6C DEMO_AUDIO_*: the XA stream (file 1, channel 0) */
  u32 cdda_result;    /* 0x70 DEMO_AUDIO_*: track 2 with reports and auto-pause */
  u32 cdda_reports;   /* 0x74 position reports (INT1) while track 2 played */
  u32 cdda_ends;      /* 0x78 end-of-track interrupts (INT4) */
  u32 cd_capture;     /* 0x7C non-zero samples in the left CD capture buffer, read back by DMA */
} demo_status;

/* The movie loop runs while its frame counter is below the frame total of
   the playing movie: a table of halfwords indexed by the movie-index byte.
   Both stay where the host's video skip can find and change them. */
#define DEMO_MOVIE_TOTALS_PHYS 0x001F0080u
#define DEMO_MOVIE_TOTALS_ADDR 0x801F0080u /* u16[4] */
#define DEMO_MOVIE_INDEX_PHYS  0x001F0088u
#define DEMO_MOVIE_INDEX_ADDR  0x801F0088u /* u8 */
#define DEMO_MOVIE_TOTALS 4

/* The first 32 bytes of the Shift-JIS title the title screen last drew
   (zero-filled after its end): shows what a text translation handed over. */
#define DEMO_TITLE_COPY_PHYS 0x001F0090u
#define DEMO_TITLE_COPY_ADDR 0x801F0090u
#define DEMO_TITLE_COPY_LEN 32

/* The title screen's label (title.h): full-width codes, low byte first. */
#define DEMO_LABEL_PHYS 0x001F00B0u
#define DEMO_LABEL_ADDR 0x801F00B0u
#define DEMO_LABEL_LEN 12

/* 32-bit FNV-1a, as the demo checksums the data file. */
static inline u32 demo_fnv1a(const u8 *p, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

#endif
