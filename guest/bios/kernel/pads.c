/* Pads: the kernel reads pads 1 and 2 over the serial port at every vblank
   interrupt once started, into the buffers of InitPad (status byte 0x00,
   or 0xFF when no pad answered, then the pad's id byte and its data) and
   into the 32-bit button word of the older one-buffer interface (pad 1 in
   the low half, pad 2 in the high half, active low, 0xFFFF for no pad). */
#include "kernel.h"

#define PAD_REPLY_MAX 34 /* status, id, then up to 16 halfwords */
/* Polls before a reply byte or its acknowledge counts as not coming: a
   byte shifts in about 1,100 cycles, the acknowledge follows 170 later. */
#define RX_POLLS 2000u
#define ACK_POLLS 400u

static struct {
  u8 *buf[2];
  u32 size[2];
  volatile u32 *word;  /* the older interface's destination */
  u32 started;
  u32 clear_vblank;    /* ChangeClearPad: acknowledge vblank after the read */
  u32 sio_ready;
  u8 reply[2][PAD_REPLY_MAX];
} s_pad;
static volatile u32 s_pad_word;

void k_pad_init_vars(void) { s_pad.clear_vblank = 1; }

void k_sio_setup(void) {
  if (s_pad.sio_ready) return;
  SIO_CTRL = SIO_CTRL_RESET;
  SIO_MODE = 0x000D; /* 8 bits, clock / 64 */
  SIO_BAUD = 0x0088;
  SIO_CTRL = 0;
  I_STAT = ~IRQ_SIO;
  s_pad.sio_ready = 1;
}

static void settle(void) {
  for (volatile u32 i = 0; i < 16; i++) {
  }
}

void k_sio_select(u32 port) {
  SIO_CTRL = SIO_CTRL_TX_EN | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ | SIO_CTRL_ACK |
             (port ? SIO_CTRL_PORT2 : 0);
  I_STAT = ~IRQ_SIO;
  settle();
}

void k_sio_deselect(void) {
  SIO_CTRL = 0;
  I_STAT = ~IRQ_SIO;
  settle();
}

/* Sends a byte and returns the reply; *acked tells whether the device
   acknowledged it (every byte but the last of a command). 0xFF and no
   acknowledge when nothing answered. */
u8 k_sio_exchange(u8 out, int want_ack, int *acked) {
  SIO_DATA = out;
  u32 i = 0;
  while (i < RX_POLLS && !(SIO_STAT & SIO_STAT_RX_READY)) i++;
  u8 in = SIO_DATA;
  *acked = 0;
  if (i == RX_POLLS) return 0xFF;
  if (!want_ack) return in;
  for (i = 0; i < ACK_POLLS; i++)
    if (I_STAT & IRQ_SIO) {
      *acked = 1;
      break;
    }
  SIO_CTRL |= SIO_CTRL_ACK;
  I_STAT = ~IRQ_SIO;
  return in;
}

/* One pad's reply into r: r[0] status (0x00, or 0xFF for no pad), r[1] the
   id byte, then the data. Returns the number of data bytes. */
static u32 read_pad(u32 port, u8 *r) {
  int ack;
  u32 got = 0;
  r[0] = 0xFF;
  r[1] = 0xFF;
  k_sio_select(port);
  k_sio_exchange(0x01, 1, &ack);
  if (ack) {
    u8 id = k_sio_exchange(0x42, 1, &ack);
    u32 n = 2 * (id & 0x0F);
    if (!n) n = 32; /* 0 halfwords means 16 */
    if (ack && k_sio_exchange(0x00, 1, &ack) == 0x5A && ack) {
      for (got = 0; got < n; got++) {
        r[2 + got] = k_sio_exchange(0x00, got + 1 < n, &ack);
        if (got + 1 < n && !ack) {
          got++;
          break;
        }
      }
      if (got == n) {
        r[0] = 0x00;
        r[1] = id;
      }
    }
  }
  k_sio_deselect();
  return r[0] == 0x00 ? got : 0;
}

static void store(u8 *dst, u32 size, const u8 *r, u32 data_bytes) {
  if (!dst || !size) return;
  u32 n = r[0] == 0x00 ? 2 + data_bytes : 2;
  if (n > size) n = size;
  for (u32 i = 0; i < n; i++) dst[i] = r[i];
}

/* At every vblank interrupt, before the interrupt chains run. */
void k_pad_vblank(void) {
  if (!s_pad.started) return;
  k_sio_setup();
  u32 word = 0;
  for (u32 port = 0; port < 2; port++) {
    u8 *r = s_pad.reply[port];
    u32 n = read_pad(port, r);
    store(s_pad.buf[port], s_pad.size[port], r, n);
    u32 half = (r[0] == 0x00 && n >= 2) ? (u32)(r[2] | r[3] << 8) : 0xFFFF;
    word |= half << (16 * port);
  }
  s_pad_word = word;
  if (s_pad.word) *s_pad.word = word;
}

/* After the chains: the vblank acknowledged when ChangeClearPad asked. */
void k_pad_after_chains(u32 pending_at_entry) {
  if (s_pad.started && s_pad.clear_vblank && (pending_at_entry & IRQ_VBLANK)) I_STAT = ~IRQ_VBLANK;
}

static void start(void) {
  s_pad.started = 1;
  I_MASK |= IRQ_VBLANK;
  if (!k_in_exception) cop0_set_sr(cop0_sr() | 0x401);
}

/* InitPad (B0:12h): the two buffers, marked "no pad" until the first read. */
u32 k_init_pad(u8 *buf1, u32 size1, u8 *buf2, u32 size2) {
  s_pad.buf[0] = buf1;
  s_pad.size[0] = buf1 ? size1 : 0;
  s_pad.buf[1] = buf2;
  s_pad.size[1] = buf2 ? size2 : 0;
  s_pad.word = 0;
  for (u32 p = 0; p < 2; p++)
    for (u32 i = 0; i < s_pad.size[p] && i < 2; i++) s_pad.buf[p][i] = 0xFF;
  return 2;
}

/* StartPad (B0:13h): reads at every vblank from now on; enables the vblank
   interrupt and interrupts. */
u32 k_start_pad(void) {
  start();
  return 1;
}

/* StopPad (B0:14h): the buffers keep their last contents. */
u32 k_stop_pad(void) {
  s_pad.started = 0;
  return 1;
}

/* B0:15h: the older interface, one button word at dest, started at once. */
u32 k_pad_init_old(u32 type, u32 *dest, u32 unused1, u32 unused2) {
  (void)type, (void)unused1, (void)unused2;
  s_pad.buf[0] = s_pad.buf[1] = 0;
  s_pad.size[0] = s_pad.size[1] = 0;
  s_pad.word = dest;
  s_pad_word = 0;
  start();
  return 2;
}

/* B0:16h: the button word of the last read. */
u32 k_pad_get_buttons_old(void) { return s_pad.word ? *s_pad.word : s_pad_word; }

/* ChangeClearPad (B0:5Bh). */
u32 k_change_clear_pad(u32 on) {
  s_pad.clear_vblank = on != 0;
  return 1;
}
