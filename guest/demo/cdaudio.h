/* CD audio: an XA-ADPCM stream (DATA\STREAM.XA, file 1, channel 0, through
   the drive's filter) while the movie plays, then CD-DA track 2 with
   position reports and auto-pause, both through the drive's registers and
   the SPU's CD input. What the drive answers goes into the status block. */
#ifndef DEMO_CDAUDIO_H
#define DEMO_CDAUDIO_H

#include "../lib/types.h"

/* Finds the XA file and starts reading it in real time (ReadS). */
void cdaudio_stream_start(void);
/* Pauses the drive after the stream. */
void cdaudio_stream_stop(void);
/* Plays track 2 with reports and auto-pause. */
void cdaudio_play_start(void);
/* Once a frame: takes the drive's reports and its end-of-track interrupt;
   after the fourth report reads the CD capture buffer back. */
void cdaudio_poll(void);

#endif
