/* Serial port 0: the controller protocol for pad 1 and the memory-card
   protocol for the card in slot 1, one byte at a time with the device's
   acknowledge seen as interrupt 7 in I_STAT (polled: the line stays
   masked). */
#ifndef DEMO_SIO_H
#define DEMO_SIO_H

#include "../lib/types.h"

typedef struct {
  u32 id;       /* 0x41 digital, 0x73 analog; 0 when nothing answered */
  u16 buttons;  /* active low, as sent */
  u8 sticks[4]; /* right x, right y, left x, left y (0x80 centre) */
} pad_state;

#define PAD_SELECT 0x0001
#define PAD_START 0x0008
#define PAD_UP 0x0010
#define PAD_RIGHT 0x0020
#define PAD_DOWN 0x0040
#define PAD_LEFT 0x0080
#define PAD_CROSS 0x4000

void sio_init(void);
/* Polls pad 1; returns 1 when it answered. */
int pad_read(pad_state *out);

#define CARD_FRAME 128
/* Reads or writes one 128-byte frame (0-1023) of the card in slot 1.
   Return 0 on success, else CARD_ERR_*. */
enum { CARD_OK = 0, CARD_ERR_NO_CARD, CARD_ERR_PROTOCOL, CARD_ERR_CHECKSUM, CARD_ERR_REFUSED };
int card_read(u32 frame, u8 *data);
int card_write(u32 frame, const u8 *data);

#endif
