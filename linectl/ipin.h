// ipin: the system event FIFO "/etc/ipin" that other software of the device
// writes (network down and up, DSP reloaded, digits to inject), one event a
// line. The FIFO is made elsewhere; this module only opens and reads it and
// acts on its lines through the channel registry and the protocol link.
#ifndef LINECTL_IPIN_H
#define LINECTL_IPIN_H

enum {
    IPIN_READ_MAX = 1024,    // one read of the FIFO [bytes]
    IPIN_DIGIT_PAUSE_MS = 200 // after each injected character [ms]
};

// Opens and registers "/etc/ipin"; 0 or -1.
int ipin_callback_init(void);
void ipin_info_callback(void *arg, int mask, int fd);
// Acts on one system event line.
void process_ipin_info(char *line);
// Closes the FIFO again (tests).
void ipin_callback_close(void);

#endif
