#include "cdaudio.h"

#include "../lib/hw.h"
#include "disc.h"
#include "sound.h"
#include "status.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)

#define CMD_SETLOC 0x02
#define CMD_PLAY 0x03
#define CMD_PAUSE 0x09
#define CMD_SETFILTER 0x0D
#define CMD_SETMODE 0x0E
#define CMD_READS 0x1B

#define INT_DATA 1
#define INT_COMPLETE 2
#define INT_ACKNOWLEDGE 3
#define INT_DATA_END 4
#define INT_ERROR 5

#define MODE_AUTO_PAUSE 0x02
#define MODE_REPORT 0x04
#define MODE_XA_FILTER 0x08
#define MODE_XA_ADPCM 0x40
#define RESPONSE_READY 0x20

/* Register polls before a command counts as unanswered (beyond the
   slowest pause), and responses drained before a command is sent. */
#define POLLS 4000000u
#define DRAIN 32u
/* The image builder numbers XA files from 1; the movie's sound is on
   channel 0 (channel 1 holds another tone, which the filter keeps out). */
#define STREAM_FILE 1
#define STREAM_CHANNEL 0
#define MUSIC_TRACK 0x02 /* BCD */
#define CAPTURE_AFTER_REPORTS 4u

static int s_playing; /* track 2 plays: a data-ready response is a report */
static int s_captured;

static void cd_index(u32 i) { CD_REG(0) = (u8)i; }

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | (v % 10)); }

/* The pending response's type (0 when none): its bytes are read, it is
   acknowledged at the drive and at the interrupt controller, and counted
   when it is a report or the track's end. */
static u32 take_response(void) {
  cd_index(1);
  u32 type = CD_REG(3) & 7;
  if (!type) return 0;
  for (u32 n = 0; n < 16 && (CD_REG(0) & RESPONSE_READY); n++) (void)CD_REG(1);
  cd_index(1);
  CD_REG(3) = 0x1F;
  I_STAT = ~IRQ_CDROM;
  if (type == INT_DATA && s_playing) STATUS->cdda_reports++;
  if (type == INT_DATA_END) {
    STATUS->cdda_ends++;
    s_playing = 0;
  }
  return type;
}

/* Sends a command and waits for its acknowledge and, when asked, its
   completion. Returns 1 when they came, 0 on an error or no answer. */
static int command(u32 cmd, const u8 *params, u32 n, int complete) {
  for (u32 i = 0; i < DRAIN && take_response(); i++) {
  }
  cd_index(0);
  for (u32 i = 0; i < n; i++) CD_REG(2) = params[i];
  CD_REG(1) = (u8)cmd;
  u32 want = INT_ACKNOWLEDGE;
  for (u32 i = 0; i < POLLS; i++) {
    u32 type = take_response();
    if (type == INT_ERROR) return 0;
    if (type != want) continue;
    if (want == INT_COMPLETE || !complete) return 1;
    want = INT_COMPLETE;
  }
  return 0;
}

void cdaudio_stream_start(void) {
  u32 lba, size;
  if (!disc_find_file(DEMO_STREAM_PATH, &lba, &size)) {
    STATUS->xa_result = DEMO_AUDIO_NOT_FOUND;
    return;
  }
  const u8 filter[2] = {STREAM_FILE, STREAM_CHANNEL};
  const u8 mode = MODE_XA_ADPCM | MODE_XA_FILTER; /* single speed: real time */
  const u32 a = lba + 150;
  const u8 msf[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
  int ok = command(CMD_SETFILTER, filter, 2, 0) && command(CMD_SETMODE, &mode, 1, 0) &&
           command(CMD_SETLOC, msf, 3, 0) && command(CMD_READS, 0, 0, 0);
  STATUS->xa_result = ok ? DEMO_AUDIO_STARTED : DEMO_AUDIO_DRIVE_ERROR;
}

void cdaudio_stream_stop(void) {
  if (STATUS->xa_result == DEMO_AUDIO_STARTED) command(CMD_PAUSE, 0, 0, 1);
}

void cdaudio_play_start(void) {
  const u8 mode = MODE_REPORT | MODE_AUTO_PAUSE;
  const u8 track = MUSIC_TRACK;
  s_playing = 1; /* a report may come before the acknowledge is taken */
  int ok = command(CMD_SETMODE, &mode, 1, 0) && command(CMD_PLAY, &track, 1, 0);
  if (!ok) s_playing = 0;
  STATUS->cdda_result = ok ? DEMO_AUDIO_STARTED : DEMO_AUDIO_DRIVE_ERROR;
}

void cdaudio_poll(void) {
  for (u32 i = 0; i < DRAIN && take_response(); i++) {
  }
  if (!s_captured && STATUS->cdda_reports >= CAPTURE_AFTER_REPORTS) {
    s_captured = 1;
    STATUS->cd_capture = sound_capture_nonzero();
  }
}
