// Stand-in of the GPIO module until it comes: the device is opened and its
// interrupts turned off as the start-up needs; the monitor only keeps the
// status descriptors.
#include "coordinator.h"
#include "lc_dev.h"
#include "lc_log.h"
#include "standin.h"

#include <cstring>
#include <fcntl.h>

static const unsigned long GPIO_DISABLE_IRQ = 0x80;

int gpio_fd = -1;
int fd = -1;  // first DSP's status descriptor
int fd2 = -1; // second DSP's

int gpio_init(void)
{
    gpio_fd = lc_dev_open("/dev/gpio", O_RDWR);
    if (gpio_fd < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    unsigned char arg[8];
    memset(arg, 0, sizeof(arg));
    if (lc_dev_ioctl(gpio_fd, GPIO_DISABLE_IRQ, arg, sizeof(arg)) < 0)
        LC_LOG(1, "SYS ERROR: %m");
    return gpio_fd;
}

void gpio_set_status_fd(int group, int desc)
{
    if (group == 1)
        fd = desc;
    else if (group == 2)
        fd2 = desc;
}

int gpio_monitor_create(void)
{
    return 0;
}
