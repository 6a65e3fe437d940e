#include "gpio.h"

#include "audio.h"
#include "coordinator.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"

#include <cstring>
#include <fcntl.h>

int gpio_fd = -1;
uint16_t gpio_state;
uint16_t gpio_state2;

// The control descriptors through which the first and the second DSP's
// input words are read; -1 while the group is closed or has no line.
static int fd = -1;
static int fd2 = -1;
static struct lc_timer *gpio_m;
// 1 once the monitor read the first and the second DSP's word.
static int g_state_read;
static int g_state2_read;

int gpio_init(void)
{
    gpio_fd = lc_dev_open("/dev/gpio", O_RDWR);
    if (gpio_fd < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    unsigned char arg[8];
    memset(arg, 0, sizeof(arg));
    // disable_irq
    if (lc_dev_ioctl(gpio_fd, GPIO_DISABLE_IRQ, arg, sizeof(arg)) < 0)
        LC_LOG(1, "SYS ERROR: %m");
    return gpio_fd;
}

int LIGHT(uint32_t pin, int value)
{
    unsigned char arg[8] = {(unsigned char)pin, (unsigned char)(pin >> 8), (unsigned char)(pin >> 16),
                            (unsigned char)(pin >> 24), (unsigned char)value, 0, 0, 0};
    if (lc_dev_ioctl(gpio_fd, GPIO_SET_PIN, arg, sizeof(arg)) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int gpio_read_pin(uint32_t pin)
{
    unsigned char arg[8] = {(unsigned char)pin, (unsigned char)(pin >> 8), (unsigned char)(pin >> 16),
                            (unsigned char)(pin >> 24), 0xFF, 0, 0, 0};
    if (lc_dev_ioctl(gpio_fd, GPIO_READ_PIN, arg, sizeof(arg)) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return arg[4];
}

int FXO_HOOK_CTL(struct dsp_audio *a, uint16_t hook_id, int state)
{
    LC_LOG(4, "!!!hook_id=%d, state=%d!!!", hook_id, state);
    return vpdsp_gpio_ctl(a, a->ctl_fd, hook_id, state);
}

int get_audio_fd(int index)
{
    if (index < 0 || index >= AUDIO_MAX_LINES || !audio_dev.line[index])
        return -1;
    return audio_dev.line[index]->ctl_fd;
}

void gpio_set_status_fd(int group, int desc)
{
    if (group == 1)
        fd = desc;
    else if (group == 2)
        fd2 = desc;
}

void gpio_forget_status_fd(int desc)
{
    if (desc < 0)
        return;
    if (fd == desc)
        fd = -1;
    if (fd2 == desc)
        fd2 = -1;
}

static int second_dsp_read(void)
{
    return is4o2dsp || telport > 4;
}

// A closed group's descriptor is never used: its word reads as all bits 1
// (no loop current known) until the group is reopened.
static uint16_t read_word(int desc)
{
    if (desc < 0)
        return 0xFFFF;
    int w = vpdsp_gpio_get_state(desc, GPIO_STATUS_SELECTOR);
    return w < 0 ? 0xFFFF : (uint16_t)w;
}

void gpio_monitor(void *holder)
{
    (void)holder;
    stop_timer(gpio_m);
    gpio_state = read_word(fd);
    g_state_read = 1;
    if (second_dsp_read()) {
        gpio_state2 = read_word(fd2);
        g_state2_read = 1;
    }
    start_timer(gpio_m, 1);
}

int gpio_monitor_create(void)
{
    fd = get_audio_fd(0);
    if (is4o2dsp)
        fd2 = get_audio_fd(2);
    else if (telport > 4)
        fd2 = get_audio_fd(4);
    if (!gpio_m)
        gpio_m = create_timer(GPIO_MONITOR_MS, &gpio_m, gpio_monitor);
    start_timer(gpio_m, 1);
    return 0;
}

int gpio_line_word(int index)
{
    int second = is4o2dsp ? index >= 2 : index >= 4;
    if (second)
        return g_state2_read ? gpio_state2 : -1;
    return g_state_read ? gpio_state : -1;
}

void gpio_monitor_destroy(void)
{
    if (gpio_m)
        destroy_timer(gpio_m);
    gpio_m = nullptr;
    g_state_read = g_state2_read = 0;
    gpio_state = gpio_state2 = 0;
}
