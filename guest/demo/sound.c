#include "sound.h"

#include "../lib/hw.h"
#include "status.h"

extern const u32 tone_adpcm[], tone_adpcm_end[], effect_adpcm[], effect_adpcm_end[];

#define SPU_SAMPLES 0x1000u /* sound RAM below is the capture area */
#define POLLS 200000u
#define VOICE_TONE 0
#define VOICE_EFFECT 1

/* The reverb's work area: the last 16 KiB of sound RAM. */
#define REVERB_BASE 0xF800u /* x 8 bytes: 0x7C000 */

/* A small room for the effect voice, in the order of the registers from
   dAPF1 to vRIN. Offsets are in units of 8 bytes inside the work area;
   each stream written at one offset is read back below it before any other
   stream's writes reach it: the same-side and cross reflections (about
   65 ms each, fed back at one half), then the two all-pass stages. */
static const u16 s_reverb_params[32] = {
    0x007E, 0x004E,                 /* dAPF1, dAPF2 */
    0x5000,                         /* vIIR */
    0x4000, 0x3000, 0x2800, 0x2000, /* vCOMB1-4 */
    0x4000,                         /* vWALL */
    0x5000, 0x4000,                 /* vAPF1, vAPF2 */
    0x07F0, 0x0670,                 /* mLSAME, mRSAME */
    0x0760, 0x05E0,                 /* mLCOMB1, mRCOMB1 */
    0x0480, 0x0300,                 /* mLCOMB2, mRCOMB2 */
    0x0672, 0x0512,                 /* dLSAME, dRSAME */
    0x0510, 0x03B0,                 /* mLDIFF, mRDIFF */
    0x06C0, 0x0560,                 /* mLCOMB3, mRCOMB3 */
    0x0400, 0x02A0,                 /* mLCOMB4, mRCOMB4 */
    0x03B2, 0x0272,                 /* dLDIFF, dRDIFF */
    0x0270, 0x01F0,                 /* mLAPF1, mRAPF1 */
    0x0170, 0x0120,                 /* mLAPF2, mRAPF2 */
    0x6000, 0x6000,                 /* vLIN, vRIN */
};

static u32 s_tone_addr, s_effect_addr;
static u32 s_readback[16];

static void wait_transfer_mode(u16 mode) {
  for (u32 i = 0; i < POLLS && (SPU_STAT & SPUCNT_XFER_MASK) != mode; i++) {
  }
}

static void set_transfer_mode(u16 mode) {
  SPU_CTRL = (u16)((SPU_CTRL & ~SPUCNT_XFER_MASK) | mode);
  wait_transfer_mode(mode);
}

/* Moves words between RAM and sound RAM at addr by DMA channel 4, in
   blocks of 16 words. */
static void spu_dma(u32 addr, u32 *ram, u32 words, int to_spu) {
  set_transfer_mode(0);
  SPU_XFER_ADDR = (u16)(addr / 8);
  set_transfer_mode(to_spu ? SPUCNT_XFER_DMA_WR : SPUCNT_XFER_MASK);
  DMA_MADR(DMA_SPU) = (u32)ram;
  DMA_BCR(DMA_SPU) = (words / 16) << 16 | 16;
  DMA_CHCR(DMA_SPU) = to_spu ? 0x01000201 : 0x01000200;
  for (u32 i = 0; i < POLLS && (DMA_CHCR(DMA_SPU) & CHCR_BUSY); i++) {
  }
  set_transfer_mode(0);
}

u32 sound_init(void) {
  SPU_CTRL = 0;
  SPU_MAIN_VOL_L = 0;
  SPU_MAIN_VOL_R = 0;
  SPU_REVERB_VOL_L = 0;
  SPU_REVERB_VOL_R = 0;
  SPU_KEY_OFF_LO = 0xFFFF;
  SPU_KEY_OFF_HI = 0x00FF;
  SPU_PITCH_MOD_LO = SPU_PITCH_MOD_HI = 0;
  SPU_NOISE_LO = SPU_NOISE_HI = 0;
  SPU_REVERB_ON_LO = SPU_REVERB_ON_HI = 0;
  SPU_CD_VOL_L = SPU_CD_VOL_R = 0;
  SPU_EXT_VOL_L = SPU_EXT_VOL_R = 0;
  SPU_XFER_CTRL = 0x0004; /* plain 16-bit transfers */
  SPU_CTRL = SPUCNT_ENABLE | SPUCNT_UNMUTE;
  DMA_DPCR |= 0x8u << (4 * DMA_SPU);

  u32 tone_words = (u32)(tone_adpcm_end - tone_adpcm);
  u32 effect_words = (u32)(effect_adpcm_end - effect_adpcm);
  s_tone_addr = SPU_SAMPLES;
  s_effect_addr = SPU_SAMPLES + tone_words * 4;
  spu_dma(s_tone_addr, (u32 *)tone_adpcm, tone_words, 1);
  spu_dma(s_effect_addr, (u32 *)effect_adpcm, effect_words, 1);

  /* Read the first 64 bytes of each back. */
  u32 ok = 1;
  for (int k = 0; k < 2; k++) {
    const u32 *src = k ? effect_adpcm : tone_adpcm;
    for (u32 i = 0; i < 16; i++) s_readback[i] = 0;
    spu_dma(k ? s_effect_addr : s_tone_addr, s_readback, 16, 0);
    for (u32 i = 0; i < 16; i++)
      if (s_readback[i] != src[i]) ok = 0;
  }

  SPU_MAIN_VOL_L = 0x3FFF;
  SPU_MAIN_VOL_R = 0x3FFF;
  for (u32 v = 0; v < 2; v++) {
    SPU_VOICE_ADSR_LO(v) = 0x000F; /* fast attack, sustain at the top */
    SPU_VOICE_ADSR_HI(v) = 0x1FCA; /* sustain held, release rate 10 */
  }
  SPU_VOICE_VOL_L(VOICE_TONE) = 0x1000;
  SPU_VOICE_VOL_R(VOICE_TONE) = 0x1000;
  SPU_VOICE_PITCH(VOICE_TONE) = 0x1000;
  SPU_VOICE_START(VOICE_TONE) = (u16)(s_tone_addr / 8);
  SPU_VOICE_VOL_L(VOICE_EFFECT) = 0x3000;
  SPU_VOICE_VOL_R(VOICE_EFFECT) = 0x2000;
  SPU_VOICE_PITCH(VOICE_EFFECT) = 0x1000;
  SPU_VOICE_START(VOICE_EFFECT) = (u16)(s_effect_addr / 8);

  /* Reverb on the effect voice; CD audio (XA and CD-DA) into the mix. */
  SPU_REVERB_BASE = REVERB_BASE;
  for (u32 i = 0; i < 32; i++) SPU_REVERB_PARAM(i) = s_reverb_params[i];
  SPU_REVERB_ON_LO = 1u << VOICE_EFFECT;
  SPU_REVERB_VOL_L = 0x3000;
  SPU_REVERB_VOL_R = 0x3000;
  SPU_CD_VOL_L = 0x3000;
  SPU_CD_VOL_R = 0x3000;
  SPU_CTRL = SPUCNT_ENABLE | SPUCNT_UNMUTE | SPUCNT_REVERB | SPUCNT_CD_AUDIO;
  return ok ? DEMO_SPU_UPLOADED : 0;
}

u32 sound_capture_nonzero(void) {
  static u32 words[SOUND_CAPTURE_BYTES / 4];
  spu_dma(0, words, SOUND_CAPTURE_BYTES / 4, 0);
  u32 n = 0;
  for (u32 i = 0; i < SOUND_CAPTURE_BYTES / 4; i++) n += ((words[i] & 0xFFFF) != 0) + ((words[i] >> 16) != 0);
  return n;
}

void sound_tone_on(void) { SPU_KEY_ON_LO = 1u << VOICE_TONE; }

void sound_effect(void) { SPU_KEY_ON_LO = 1u << VOICE_EFFECT; }
