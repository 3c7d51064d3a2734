#include "scene.h"

#include "dmath.h"
#include "gfx.h"
#include "gte_ops.h"
#include "scene_gte.h"
#include "status.h"
#include "title.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)
#define Z_HUD 0
#define Z_PANEL 1
#define Z_SPRITES 2

char *fmt_dec(char *buf, u32 n) {
  char tmp[11];
  int i = 0;
  do {
    tmp[i++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  char *p = buf;
  while (i) *p++ = tmp[--i];
  *p = 0;
  return p;
}

char *fmt_hex(char *buf, u32 n) {
  for (int i = 0; i < 8; i++) buf[i] = "0123456789ABCDEF"[(n >> (28 - 4 * i)) & 15];
  buf[8] = 0;
  return buf + 8;
}

static char *append(char *p, const char *s) {
  while (*s) *p++ = *s++;
  *p = 0;
  return p;
}

/* Beacons standing beside the scene, just past the 4:3 screen's edges (the
   first pair within 16:9, the second within 21:9): projected by the GTE
   and culled by their centre's screen x (demo_beacon_visible, wide.S), so
   a 4:3 frame never draws them and a widened one shows them. */
#define BEACONS 4
#define BEACON_HALF_W 48
#define BEACON_TOP (-64)
#define BEACON_BOTTOM 320
static const s16 beacon_x[BEACONS] = {-987, 987, -1333, 1333};
static const u32 beacon_rgb[BEACONS] = {RGB(0xFF, 0x80, 0x20), RGB(0xFF, 0x80, 0x20), RGB(0xFF, 0x40, 0xFF),
                                        RGB(0xFF, 0x40, 0xFF)};

int demo_beacon_visible(s32 sx); /* wide.S */

static u32 xy_pair(s32 x, s32 y) { return (u32)(u16)(s16)x | (u32)(u16)(s16)y << 16; }

static void beacons(void) {
  /* Upright in the world: the identity rotation, the cube's translation. */
  GTE_CTC2(0, 0x1000);
  GTE_CTC2(1, 0);
  GTE_CTC2(2, 0x1000);
  GTE_CTC2(3, 0);
  GTE_CTC2(4, 0x1000);
  for (int b = 0; b < BEACONS; b++) {
    const s32 x0 = beacon_x[b] - BEACON_HALF_W, x1 = beacon_x[b] + BEACON_HALF_W;
    GTE_MTC2(0, xy_pair(x0, BEACON_TOP));
    GTE_MTC2(1, 0);
    GTE_MTC2(2, xy_pair(x1, BEACON_TOP));
    GTE_MTC2(3, 0);
    GTE_MTC2(4, xy_pair(x0, BEACON_BOTTOM));
    GTE_MTC2(5, 0);
    GTE_CMD(GTE_WORD_RTPT);
    const u32 a = GTE_MFC2(12), c = GTE_MFC2(13), d = GTE_MFC2(14);
    const s32 ax = (s16)(a & 0xFFFF), cx = (s16)(c & 0xFFFF);
    if (!demo_beacon_visible((ax + cx) / 2)) continue;
    /* The fourth corner: the top right's x, the bottom left's y. */
    const u32 e = (c & 0xFFFF) | (d & 0xFFFF0000);
    u32 *p = gfx_packet(OT_GROUND - 1, 5);
    if (!p) return;
    p[0] = 0x28000000 | beacon_rgb[b];
    p[1] = a;
    p[2] = c;
    p[3] = d;
    p[4] = e;
  }
}

static void backdrop(u32 top, u32 bottom) {
  u32 *p = gfx_packet(OT_BACKDROP, 8);
  if (!p) return;
  p[0] = 0x38000000 | top;
  p[1] = XY(0, 0);
  p[2] = top;
  p[3] = XY(SCREEN_W, 0);
  p[4] = bottom;
  p[5] = XY(0, SCREEN_H);
  p[6] = bottom;
  p[7] = XY(SCREEN_W, SCREEN_H);
}

static void border(u32 z, u32 c0, u32 c1) {
  /* A shaded polyline around the screen. */
  u32 *p = gfx_packet(z, 11);
  if (!p) return;
  p[0] = 0x58000000 | c0;
  p[1] = XY(2, 2);
  p[2] = c1;
  p[3] = XY(SCREEN_W - 3, 2);
  p[4] = c0;
  p[5] = XY(SCREEN_W - 3, SCREEN_H - 3);
  p[6] = c1;
  p[7] = XY(2, SCREEN_H - 3);
  p[8] = c0;
  p[9] = XY(2, 2);
  p[10] = 0x55555555;
}

static const char *cd_text(u32 r) {
  switch (r) {
    case DEMO_CD_OK: return "CD: DATA FILE READ";
    case DEMO_CD_DRIVE_ERROR: return "CD: DRIVE ERROR";
    case DEMO_CD_NOT_FOUND: return "CD: DATA FILE NOT FOUND";
    case DEMO_CD_TOO_LARGE: return "CD: DATA FILE TOO LARGE";
    default: return "CD: -";
  }
}

static const char *card_text(u32 r) {
  switch (r) {
    case DEMO_CARD_OK: return "CARD: SAVED AND VERIFIED";
    case DEMO_CARD_NO_CARD: return "CARD: NO CARD IN SLOT 1";
    case DEMO_CARD_UNFORMATTED: return "CARD: NOT FORMATTED";
    case DEMO_CARD_FULL: return "CARD: FULL";
    case DEMO_CARD_IO_ERROR: return "CARD: TRANSFER FAILED";
    case DEMO_CARD_MISMATCH: return "CARD: READ BACK DIFFERS";
    default: return "CARD: -";
  }
}

void scene_title(u32 frame, const char *data_line) {
  backdrop(RGB(0x10, 0x10, 0x40), RGB(0x40, 0x10, 0x30));
  border(Z_PANEL, RGB(0xFF, 0xC0, 0x40), RGB(0x40, 0xC0, 0xFF));
  s32 bob = dm_sin(frame * 4) * 4 / ONE;
  gfx_text(Z_HUD, 88, 40 + bob, "KESTROVAN", RGB(0xFF, 0xD0, 0x60), 2);
  gfx_text(Z_HUD, 128, 64 + bob, "DEMO", RGB(0x80, 0xE0, 0xFF), 2);
  title_sjis_draw(TITLE_SJIS_RECORD, 144, 90, RGB(0xFF, 0xA0, 0xC0));
  title_label_draw(24, 180, RGB(0xFF, 0xFF, 0x80));
  title_badge_draw(Z_PANEL, 280, 16);
  gfx_text(Z_HUD, 24, 110, cd_text(STATUS->cd_result), RGB(0xC0, 0xC0, 0xC0), 1);
  gfx_text(Z_HUD, 24, 122, card_text(STATUS->card_result), RGB(0xC0, 0xC0, 0xC0), 1);
  char line[48], *p = line;
  p = append(p, "CARD SAVES: ");
  fmt_dec(p, STATUS->card_counter);
  gfx_text(Z_HUD, 24, 134, line, RGB(0xC0, 0xC0, 0xC0), 1);
  /* The data file's first line, wrapped at 34 columns. */
  u32 n = 0;
  while (data_line && data_line[n] && data_line[n] != '\n' && n < 68) n++;
  for (u32 row = 0; row * 34 < n; row++) {
    u32 k = 0;
    for (; k < 34 && row * 34 + k < n; k++) line[k] = data_line[row * 34 + k];
    line[k] = 0;
    gfx_text(Z_HUD, 24, 154 + 12 * (s32)row, line, RGB(0x90, 0xFF, 0x90), 1);
  }
  if ((frame / 30) & 1) gfx_text(Z_HUD, 116, 200, "PRESS START", RGB(0xFF, 0xFF, 0xFF), 1);
}

u32 scene_draw(u32 frame, s32 sx, s32 sy) {
  backdrop(RGB(0x20, 0x30, 0x60), RGB(0x60, 0x40, 0x30));

  /* Ground: a flat quad and a flat triangle. The quad runs a few lines
     past the screen's bottom (clipped there), tall enough to count as a
     backdrop that a native-wide picture stretches across its margins. */
  u32 *p = gfx_packet(OT_GROUND, 5);
  if (p) {
    p[0] = 0x28000000 | RGB(0x20, 0x50, 0x20);
    p[1] = XY(0, 180);
    p[2] = XY(SCREEN_W, 180);
    p[3] = XY(0, SCREEN_H + 4);
    p[4] = XY(SCREEN_W, SCREEN_H + 4);
  }
  p = gfx_packet(OT_GROUND, 4);
  if (p) {
    p[0] = 0x20000000 | RGB(0xE0, 0xE0, 0x40);
    p[1] = XY(160, 196);
    p[2] = XY(176, 226);
    p[3] = XY(144, 226);
  }

  /* The cube. */
  face_result faces[CUBE_FACES];
  u32 sum = scene_transform(frame * 2, frame * 3, faces);
  const u32 clut = CLUT(CLUT_X, CLUT_CUBE_Y) << 16;
  const u32 page = TPAGE(TEX_CUBE_X, 0, 0, 0) << 16;
  for (int f = 0; f < CUBE_FACES; f++) {
    const face_result *r = &faces[f];
    if (r->nclip <= 0) continue;
    u32 z = r->otz >> 3;
    if (z < 8) z = 8;
    if (z > OT_GROUND - 1) z = OT_GROUND - 1;
    p = gfx_packet(z, 12);
    if (!p) break;
    u32 c = r->rgb & 0xFFFFFF;
    u32 c2 = ((c >> 1) & 0x7F7F7F) + ((c >> 2) & 0x3F3F3F); /* darker lower corners */
    p[0] = 0x3C000000 | c;
    p[1] = r->sxy[0];
    p[2] = clut | 0 << 8 | 0;
    p[3] = c;
    p[4] = r->sxy[1];
    p[5] = page | 0 << 8 | 63;
    p[6] = c2;
    p[7] = r->sxy[2];
    p[8] = 63 << 8 | 0;
    p[9] = c2;
    p[10] = r->sxy[3];
    p[11] = 63 << 8 | 63;
  }

  beacons();

  /* A horizon line, reaching past both edges (clipped there) so that a
     wider picture shows it whole. */
  p = gfx_packet(OT_GROUND, 3);
  if (p) {
    p[0] = 0x40000000 | RGB(0xFF, 0xFF, 0xC0);
    p[1] = XY(-160, 179);
    p[2] = XY(SCREEN_W + 159, 179);
  }

  /* The pad's sprite (4-bit CLUT) and an orbiting one (8-bit CLUT, additive). */
  p = gfx_packet(Z_SPRITES, 3);
  if (p) {
    p[0] = 0x7C808080;
    p[1] = XY(sx, sy);
    p[2] = CLUT(CLUT_X, CLUT_SHIP_Y) << 16 | 0 << 8 | TEX_SHIP_U;
  }
  p = gfx_packet(Z_SPRITES, 1);
  if (p) p[0] = 0xE1000400 | TPAGE(TEX_CUBE_X, 0, 0, 0);
  s32 ox = 160 + dm_cos(frame * 2) * 90 / ONE - 8, oy = 100 + dm_sin(frame * 2) * 50 / ONE - 8;
  p = gfx_packet(Z_SPRITES, 3);
  if (p) {
    p[0] = 0x7E808080;
    p[1] = XY(ox, oy);
    p[2] = CLUT(CLUT_X, CLUT_ORB_Y) << 16;
  }
  p = gfx_packet(Z_SPRITES, 1);
  if (p) p[0] = 0xE1000400 | TPAGE(TEX_ORB_X, 0, 1, 1);

  /* The HUD on a semi-transparent panel, its packets from the HUD pool;
     the shaded polyline frames the screen. */
  gfx_hud(1);
  char line[48], *q;
  q = append(line, "FRAME ");
  fmt_dec(q, frame);
  gfx_text(Z_HUD, 10, 10, line, RGB(0xFF, 0xFF, 0xFF), 1);
  q = append(line, "PAD ");
  u32 pad = STATUS->pad_buttons;
  if (pad) fmt_hex(q, pad);
  else append(q, "NONE");
  gfx_text(Z_HUD, 10, 20, line, RGB(0xFF, 0xFF, 0x80), 1);
  q = append(line, "GTE ");
  fmt_hex(q, sum);
  gfx_text(Z_HUD, 10, 30, line, RGB(0x80, 0xFF, 0xFF), 1);
  /* The panel in the text's slot, linked after it so drawn before it. */
  p = gfx_packet(Z_HUD, 3);
  if (p) {
    p[0] = 0x62000000 | RGB(0x10, 0x10, 0x30);
    p[1] = XY(6, 6);
    p[2] = XY(120, 36);
  }
  p = gfx_packet(Z_HUD, 1);
  if (p) p[0] = 0xE1000400; /* semi-transparency mode 0 for the panel */
  gfx_hud(0);
  border(Z_PANEL, RGB(0x40, 0x40, 0xFF), RGB(0xFF, 0x40, 0x40));

  /* A tile copied from VRAM to the frame, and a small fill. */
  gfx_hud(1);
  p = gfx_packet(Z_HUD, 4);
  if (p) {
    p[0] = 0x80000000;
    p[1] = XY(TILE_X, 0);
    p[2] = XY(SCREEN_W - 24, gfx_draw_y() + 8);
    p[3] = XY(16, 16);
  }
  gfx_hud(0);
  return sum;
}
