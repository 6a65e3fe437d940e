// lc_dev: the device calls of linectl: the DSP control devices
// "/dev/vpdspctl%d", the playback devices "/dev/vpdsp%d" and "/dev/gpio".
// On the board these are plain open/ioctl/read/write/close on the drivers. On
// the host each device is a local sequenced-packet socket under GW_ROOT served
// by tools/linesim: an open makes two connections, one that carries requests,
// writes and their answers, and one (the descriptor handed back, which the
// program polls) that carries the device's event records. The wire format is
// in platform/lc_dev_wire.h.
#ifndef GW_PLATFORM_LC_DEV_H
#define GW_PLATFORM_LC_DEV_H

#include <cstddef>
#include <sys/types.h>

// Size of one event record of a DSP control device [bytes].
enum { LC_DEV_EVENT_SIZE = 128 };

// Opens a device by its system path; `flags` as for open(2) (O_RDWR,
// O_NONBLOCK). Gives a descriptor to poll and read, or -1 with errno set
// (ENOENT when the device does not exist).
int lc_dev_open(const char *path, int flags);

// Sends request `req` with the argument record `arg` of `arglen` bytes
// (null and 0 for a request without argument). The driver may write the
// record back (input bits, a pin's value). Gives the driver's result (0 or
// more), or -1 with errno set (ETIMEDOUT when the driver did not answer).
int lc_dev_ioctl(int fd, unsigned long req, void *arg, size_t arglen);

// Reads one event record (at most `len` bytes). Gives its length, 0 when the
// device went away, or -1 with errno set (EAGAIN: nothing pending).
ssize_t lc_dev_read(int fd, void *buf, size_t len);

// Writes one playback frame. Gives the bytes taken or -1 with errno set.
ssize_t lc_dev_write(int fd, const void *buf, size_t len);

int lc_dev_close(int fd);

#endif
