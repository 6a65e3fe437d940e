// gpio: the LED driver "/dev/gpio", the hook relay driven through the DSP's
// output bits, and the monitor that reads the DSPs' input words (the loop
// current inputs) every 500 ms. Which descriptor a DSP's word is read through
// is set by the registry when a DSP group is closed or reopened.
#ifndef LINECTL_GPIO_H
#define LINECTL_GPIO_H

#include <cstdint>

struct dsp_audio;

enum : unsigned long {
    GPIO_SET_PIN = 1,     // 8 bytes: pin (32-bit), value (8-bit), 3 zero bytes
    GPIO_READ_PIN = 0,    // 8 bytes: pin (32-bit), 32-bit word
    GPIO_DISABLE_IRQ = 0x80
};

enum {
    GPIO_MONITOR_MS = 500,
    GPIO_STATUS_SELECTOR = 0xA0,
    GPIO_LED_LIT = 0,
    GPIO_LED_DARK = 1
};

extern int gpio_fd;
// The two DSP input words, all bits 0 at start.
extern uint16_t gpio_state;
extern uint16_t gpio_state2;

int gpio_init(void);
int LIGHT(uint32_t pin, int value);
// Reads a pin's value (0 or 1); -1 on failure. Nothing in linectl calls it.
int gpio_read_pin(uint32_t pin);
int FXO_HOOK_CTL(struct dsp_audio *a, uint16_t hook_id, int state);
int get_audio_fd(int index);
int gpio_monitor_create(void);
void gpio_monitor(void *holder);
// The descriptor through which the monitor reads a group's DSP status word;
// -1 when it must not be read (the group is closed or has no line).
void gpio_set_status_fd(int group, int fd);
// A closed descriptor is no longer read: the group whose status descriptor
// it was reads as closed.
void gpio_forget_status_fd(int fd);
// The input word of the DSP that line `index` hangs on, or -1 until the
// monitor has read that word once.
int gpio_line_word(int index);
// Stops and destroys the monitor's timer (exit, tests); the words read so
// far are forgotten.
void gpio_monitor_destroy(void);

#endif
