#include "sio.h"

#include "../lib/hw.h"

/* Polls before a received byte or an acknowledge counts as not coming:
   far beyond a byte's transfer time (about 1,100 cycles) and the
   acknowledge that follows it. */
#define RX_POLLS 20000u
#define ACK_POLLS 20000u

void sio_init(void) {
  SIO_CTRL = SIO_CTRL_RESET;
  SIO_MODE = 0x000D; /* 8 bits, clock / 64 */
  SIO_BAUD = 0x0088;
  SIO_CTRL = 0;
  I_STAT = ~IRQ_SIO;
}

static void delay(u32 n) {
  for (volatile u32 i = 0; i < n; i++) {
  }
}

static void select_slot1(void) {
  SIO_CTRL = SIO_CTRL_TX_EN | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ | SIO_CTRL_ACK;
  I_STAT = ~IRQ_SIO;
  delay(100);
}

static void deselect(void) {
  SIO_CTRL = 0;
  I_STAT = ~IRQ_SIO;
  delay(100);
}

/* Sends a byte and returns the reply; *acked tells whether the device
   acknowledged it (it does for every byte but the last of a command). */
static u8 exchange(u8 out, int want_ack, int *acked) {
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
  SIO_CTRL |= SIO_CTRL_ACK; /* clear the port's acknowledge */
  I_STAT = ~IRQ_SIO;
  return in;
}

int pad_read(pad_state *out) {
  u8 r[9];
  int ack;
  out->id = 0;
  select_slot1();
  exchange(0x01, 1, &ack);
  if (!ack) {
    deselect();
    return 0;
  }
  r[1] = exchange(0x42, 1, &ack);
  u32 halfwords = r[1] & 0x0F;
  u32 total = 3 + 2 * halfwords; /* address, command, 0x5A, then the data */
  if (!ack || halfwords == 0 || total > 9) {
    deselect();
    return 0;
  }
  for (u32 n = 2; n < total; n++) {
    r[n] = exchange(0x00, n + 1 < total, &ack);
    if (n + 1 < total && !ack) {
      deselect();
      return 0;
    }
  }
  deselect();
  if (r[2] != 0x5A) return 0;
  out->id = r[1];
  out->buttons = (u16)(r[3] | r[4] << 8);
  for (u32 i = 0; i < 4; i++) out->sticks[i] = total >= 9 ? r[5 + i] : 0x80;
  return 1;
}

/* One card command: sends n bytes (the last without an acknowledge),
   keeping the replies. Returns the number of bytes acknowledged. */
static u32 card_transfer(const u8 *out, u8 *in, u32 n) {
  int ack = 0;
  u32 acked = 0;
  select_slot1();
  for (u32 i = 0; i < n; i++) {
    in[i] = exchange(out[i], i + 1 < n, &ack);
    if (i + 1 < n) {
      if (!ack) break;
      acked++;
    }
  }
  deselect();
  return acked;
}

static u8 s_out[140], s_in[140];

int card_read(u32 frame, u8 *data) {
  u8 msb = (u8)(frame >> 8), lsb = (u8)frame;
  for (u32 i = 0; i < 140; i++) s_out[i] = 0;
  s_out[0] = 0x81;
  s_out[1] = 'R';
  s_out[4] = msb;
  s_out[5] = lsb;
  u32 acked = card_transfer(s_out, s_in, 140);
  if (acked == 0) return CARD_ERR_NO_CARD;
  if (acked < 139 || s_in[2] != 0x5A || s_in[3] != 0x5D || s_in[6] != 0x5C || s_in[7] != 0x5D ||
      s_in[8] != msb || s_in[9] != lsb)
    return CARD_ERR_PROTOCOL;
  u8 sum = msb ^ lsb;
  for (u32 i = 0; i < CARD_FRAME; i++) {
    data[i] = s_in[10 + i];
    sum ^= data[i];
  }
  if (sum != s_in[138]) return CARD_ERR_CHECKSUM;
  return s_in[139] == 'G' ? CARD_OK : CARD_ERR_REFUSED;
}

int card_write(u32 frame, const u8 *data) {
  u8 msb = (u8)(frame >> 8), lsb = (u8)frame;
  u8 sum = msb ^ lsb;
  s_out[0] = 0x81;
  s_out[1] = 'W';
  s_out[2] = 0;
  s_out[3] = 0;
  s_out[4] = msb;
  s_out[5] = lsb;
  for (u32 i = 0; i < CARD_FRAME; i++) {
    s_out[6 + i] = data[i];
    sum ^= data[i];
  }
  s_out[134] = sum;
  s_out[135] = s_out[136] = s_out[137] = 0;
  u32 acked = card_transfer(s_out, s_in, 138);
  if (acked == 0) return CARD_ERR_NO_CARD;
  if (acked < 137 || s_in[2] != 0x5A || s_in[3] != 0x5D) return CARD_ERR_PROTOCOL;
  return s_in[137] == 'G' ? CARD_OK : CARD_ERR_REFUSED;
}
