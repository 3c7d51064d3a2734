/* CD-ROM driver for the boot loader. */
#include "cdrom.h"
#include "../common/hw.h"
#include "../common/kcall.h"

#define CMD_GETSTAT 0x01
#define CMD_SETLOC 0x02
#define CMD_READN 0x06
#define CMD_PAUSE 0x09
#define CMD_INIT 0x0A
#define CMD_SETMODE 0x0E
#define CMD_SEEKL 0x15

#define INT_DATA_READY 1
#define INT_COMPLETE 2
#define INT_ACKNOWLEDGE 3
#define INT_ERROR 5

#define STAT_SHELL_OPEN 0x10
#define MODE_DOUBLE_SPEED 0x80
#define STATUS_RESPONSE_READY 0x20

/* Register polls before the drive counts as not answering (far beyond the
   slowest response, a pause at single speed), and before a sector DMA
   counts as stuck. */
#define RESPONSE_POLLS 10000000u
#define DMA_POLLS 1000000u
/* Unrequested data-ready responses skipped while waiting for another. */
#define STRAY_LIMIT 16
#define MAX_LBA (80u * 60u * 75u)

#define DMA_CDROM 3
#define CHCR_BUSY 0x01000000u

static u8 s_stat;
/* Bounce buffer for a sector that does not go straight to its place; the
   kernel's file services lend it theirs. */
#ifdef CD_BOUNCE
extern u8 CD_BOUNCE[2048];
#define s_bounce CD_BOUNCE
#else
static u8 s_bounce[2048] __attribute__((aligned(4)));
#endif

static void cd_index(u32 i) { CD_REG(0) = (u8)i; }

/* Acknowledges the drive's response and its line at the interrupt
   controller. */
static void cd_ack(void) {
  cd_index(1);
  CD_REG(3) = 0x1F;
  I_STAT = ~IRQ_CDROM;
}

/* Waits for the next response: its type (1..5), or 0 when none came. The
   first response byte (the drive status) goes to s_stat. */
static int cd_wait_response(void) {
  cd_index(1);
  for (u32 i = 0; i < RESPONSE_POLLS; i++) {
    u32 type = CD_REG(3) & 7;
    if (!type) continue;
    s_stat = 0;
    for (u32 n = 0; n < 16 && (CD_REG(0) & STATUS_RESPONSE_READY); n++) {
      u8 b = CD_REG(1);
      if (n == 0) s_stat = b;
    }
    cd_ack();
    return (int)type;
  }
  return 0;
}

static int cd_expect(int want) {
  for (int stray = 0; stray <= STRAY_LIMIT; stray++) {
    int type = cd_wait_response();
    if (type == want) return CD_OK;
    if (type == 0) return CD_ERR_TIMEOUT;
    if (type == INT_ERROR) return (s_stat & STAT_SHELL_OPEN) ? CD_ERR_NO_DISC : CD_ERR_DRIVE;
    if (type != INT_DATA_READY) return CD_ERR_DRIVE;
  }
  return CD_ERR_DRIVE;
}

/* Sends a command; waits for its acknowledge and, when asked, its
   completion. */
static int cd_command(u32 cmd, const u8 *params, u32 n, int complete) {
  cd_index(0);
  for (u32 i = 0; i < n; i++) CD_REG(2) = params[i];
  CD_REG(1) = (u8)cmd;
  int r = cd_expect(INT_ACKNOWLEDGE);
  if (r == CD_OK && complete) r = cd_expect(INT_COMPLETE);
  return r;
}

/* Moves the current sector (2048 bytes) to dst by DMA channel 3. */
static int cd_dma(u8 *dst) {
  cd_index(0);
  CD_REG(3) = 0x80; /* want data */
  DMA_DPCR |= 0x8u << (4 * DMA_CDROM);
  DMA_MADR(DMA_CDROM) = (u32)dst;
  DMA_BCR(DMA_CDROM) = 0x00010000 | (2048 / 4);
  DMA_CHCR(DMA_CDROM) = 0x11000000; /* to RAM, start now */
  u32 i = 0;
  while (i < DMA_POLLS && (DMA_CHCR(DMA_CDROM) & CHCR_BUSY)) i++;
  if (i == DMA_POLLS) DMA_CHCR(DMA_CDROM) = 0; /* give up the transfer */
  cd_index(0);
  CD_REG(3) = 0x00;
  return i < DMA_POLLS ? CD_OK : CD_ERR_DMA;
}

void cd_release(void) {
  cd_index(1);
  CD_REG(2) = 0x1F; /* all response types raise the drive's interrupt */
  CD_REG(3) = 0x5F; /* drop anything pending and the parameter FIFO */
  cd_index(0);
  CD_REG(3) = 0x00;
  I_STAT = ~IRQ_CDROM;
}

int cd_init(void) {
  cd_release();
  int r = cd_command(CMD_INIT, 0, 0, 1);
  if (r) return r;
  if (s_stat & STAT_SHELL_OPEN) return CD_ERR_NO_DISC;
  u8 mode = MODE_DOUBLE_SPEED;
  return cd_command(CMD_SETMODE, &mode, 1, 0);
}

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | (v % 10)); }

int cd_read(u32 lba, u32 count, u8 *dest, u32 last_bytes) {
  if (count == 0) return CD_OK;
  if (lba >= MAX_LBA || count > MAX_LBA - lba) return CD_ERR_RANGE;
  u32 a = lba + 150;
  u8 msf[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
  int r = cd_command(CMD_SETLOC, msf, 3, 0);
  if (!r) r = cd_command(CMD_SEEKL, 0, 0, 1);
  if (!r) r = cd_command(CMD_READN, 0, 0, 0);
  for (u32 i = 0; !r && i < count; i++) {
    r = cd_expect(INT_DATA_READY);
    if (r) break;
    u8 *target = dest + i * 2048;
    u32 bytes = i + 1 == count ? last_bytes : 2048;
    int bounce = bytes < 2048 || ((u32)target & 3);
    r = cd_dma(bounce ? s_bounce : target);
    if (!r && bounce) memcpy(target, s_bounce, bytes);
  }
  if (r == CD_ERR_TIMEOUT) return r; /* a silent drive will not pause either */
  int p = cd_command(CMD_PAUSE, 0, 0, 1);
  return r ? r : p;
}

int cd_get_status(u8 *stat) {
  int r = cd_command(CMD_GETSTAT, 0, 0, 0);
  if (stat) *stat = s_stat;
  return r;
}

const char *cd_error_text(int err) {
  switch (err) {
    case CD_OK: return "ok";
    case CD_ERR_NO_DISC: return "no disc";
    case CD_ERR_TIMEOUT: return "drive not responding";
    case CD_ERR_DRIVE: return "disc read error";
    case CD_ERR_DMA: return "sector transfer failed";
    case CD_ERR_RANGE: return "position beyond the disc";
    default: return "unknown error";
  }
}
