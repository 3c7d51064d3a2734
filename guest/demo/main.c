/* The demo game: a title screen, a movie with streamed XA sound, then a
   rotating, lit, textured cube with sprites and a pad-moved ship, sound
   from the SPU and CD audio from track 2, a data file read from the disc
   and a save on the memory card. Everything it sees goes into the
   status block (status.h, README.md). */
#include "../lib/hw.h"
#include "../lib/kcall.h"
#include "cdaudio.h"
#include "disc.h"
#include "dmath.h"
#include "gfx.h"
#include "movie.h"
#include "save.h"
#include "scene.h"
#include "scene_gte.h"
#include "sio.h"
#include "sound.h"
#include "status.h"
#include "title.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)
#define TITLE_FRAMES 180

static u8 s_data[DEMO_DATA_MAX + 1];

static void rcnt_handler(void) { STATUS->rcnt_events++; }
static void vblank_handler(void) { STATUS->vblanks++; }

static void status_init(void) {
  volatile u32 *w = (volatile u32 *)DEMO_STATUS_ADDR;
  for (u32 i = 0; i < sizeof(demo_status) / 4; i++) w[i] = 0;
  STATUS->version = DEMO_STATUS_VERSION;
  STATUS->phase = DEMO_PHASE_BOOT;
  STATUS->magic = DEMO_STATUS_MAGIC;
}

static u16 s_prev_buttons = 0xFFFF;

/* Polls pad 1 into the status block; returns the buttons pressed since the
   last poll (active high). */
static u16 poll_pad(pad_state *pad) {
  if (!pad_read(pad)) {
    STATUS->pad_buttons = 0;
    s_prev_buttons = 0xFFFF;
    return 0;
  }
  STATUS->pad_polls++;
  STATUS->pad_buttons = pad->buttons | pad->id << 16;
  STATUS->pad_sticks = (u32)pad->sticks[0] | (u32)pad->sticks[1] << 8 | (u32)pad->sticks[2] << 16 |
                       (u32)pad->sticks[3] << 24;
  u16 pressed = (u16)(~pad->buttons & s_prev_buttons);
  s_prev_buttons = pad->buttons;
  return pressed;
}

int main(void) {
  status_init();
  printf("demo: start\n");
  I_MASK = 0;
  gfx_init();
  title_badge_upload();
  title_label_init();
  sio_init();

  /* Vblank (one event paces the frames, one counts) and root counter 2
     through the kernel's events. */
  u32 ev_vblank = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  u32 ev_count = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_CALL, vblank_handler);
  u32 ev_rcnt = OpenEvent(EV_CLASS_RCNT(2), EV_SPEC_INTERRUPT, EV_MODE_CALL, rcnt_handler);
  EnableEvent(ev_vblank);
  EnableEvent(ev_count);
  EnableEvent(ev_rcnt);
  RCNT_TARGET(2) = 0x4000;
  RCNT_MODE(2) = RCNT2_SYSCLK_DIV8 | RCNT_IRQ_REPEAT | RCNT_IRQ_AT_TARGET | RCNT_RESET_AT_TARGET;
  I_STAT = ~(IRQ_VBLANK | IRQ_RCNT2);
  I_MASK = IRQ_VBLANK | IRQ_RCNT2;
  ExitCriticalSection();

  /* The fixed GTE probe. */
  face_result faces[CUBE_FACES];
  STATUS->gte_probe = scene_transform(PROBE_AX, PROBE_AY, faces);
  u32 facing = 0;
  for (int f = 0; f < CUBE_FACES; f++) facing += faces[f].nclip > 0;
  STATUS->gte_probe_faces = facing;

  STATUS->spu = sound_init();
  u32 size = disc_read_data(s_data);
  s_data[size] = 0;
  printf("demo: data file %u bytes, cd result %u\n", (unsigned)size, (unsigned)STATUS->cd_result);
  save_run(TITLE_SJIS_RECORD);
  printf("demo: card result %u\n", (unsigned)STATUS->card_result);

  pad_state pad;
  STATUS->phase = DEMO_PHASE_TITLE;
  for (u32 t = 0; t < TITLE_FRAMES; t++) {
    u16 pressed = poll_pad(&pad);
    gfx_begin_frame(0);
    scene_title(t, size ? (const char *)s_data : 0);
    gfx_end_frame();
    gfx_show(ev_vblank);
    STATUS->frames++;
    if (pressed & PAD_START) break;
  }

  /* The movie: one frame per vblank while the counter is below the playing
     movie's total (which the host may lower to skip it), or until Start. */
  STATUS->phase = DEMO_PHASE_MOVIE;
  u32 movie = movie_load();
  printf("demo: movie of %u frames\n", (unsigned)movie);
  cdaudio_stream_start();
  volatile u16 *totals = (volatile u16 *)DEMO_MOVIE_TOTALS_ADDR;
  volatile u8 *index = (volatile u8 *)DEMO_MOVIE_INDEX_ADDR;
  for (u32 i = 0; i < DEMO_MOVIE_TOTALS; i++) totals[i] = 0;
  *index = 0;
  totals[0] = (u16)movie;
  for (u32 n = 0; n < movie && n < totals[*index % DEMO_MOVIE_TOTALS]; n++) {
    if (poll_pad(&pad) & PAD_START) break;
    movie_frame(n);
    gfx_show(ev_vblank);
    STATUS->movie_frames++;
  }
  if (movie) movie_end();
  cdaudio_stream_stop();

  STATUS->phase = DEMO_PHASE_SCENE;
  printf("demo: scene\n");
  sound_tone_on();
  sound_effect();
  STATUS->spu |= DEMO_SPU_TONE_ON | DEMO_SPU_EFFECT_ON;
  cdaudio_play_start();
  s32 x = 40, y = 140;
  for (u32 frame = 0;; frame++) {
    u16 pressed = poll_pad(&pad);
    cdaudio_poll();
    if (pad.id) {
      u16 held = (u16)~pad.buttons;
      if (held & PAD_LEFT) x -= 2;
      if (held & PAD_RIGHT) x += 2;
      if (held & PAD_UP) y -= 2;
      if (held & PAD_DOWN) y += 2;
      if (pad.id == 0x73) { /* left stick */
        x += ((s32)pad.sticks[2] - 128) / 32;
        y += ((s32)pad.sticks[3] - 128) / 32;
      }
      if (pressed & PAD_CROSS) sound_effect();
    }
    if (x < 0) x = 0;
    if (x > SCREEN_W - 16) x = SCREEN_W - 16;
    if (y < 0) y = 0;
    if (y > SCREEN_H - 16) y = SCREEN_H - 16;
    STATUS->sprite_xy = (u32)x | (u32)y << 16;

    gfx_begin_frame(0);
    STATUS->gte_frame = scene_draw(frame, x, y);
    gfx_end_frame();
    gfx_show(ev_vblank);
    STATUS->frames++;
  }
}
