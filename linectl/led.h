// led: the state machine of one LED of a line. It blinks fast while the line
// is not registered, slowly (mode 1) or not at all (mode 2) while it is, and
// is lit while the line is off-hook. The registration words that change the
// mode and interval are handled by the protocol module; the pin is driven
// through gpio.
#ifndef LINECTL_LED_H
#define LINECTL_LED_H

#include "state_machine.h"

#include <cstdint>

enum {
    LED_FAST_MS = 100,   // blink interval while not registered [ms]
    LED_SLOW_MS = 1000,  // blink interval of mode 1 while registered [ms]
    LED_STEADY = 0,      // modes
    LED_BLINKING = 1,
    LED_BLINK_UNTIL_REGISTERED = 2
};

struct led {
    struct state_header sm;
    uint32_t pin;  // the LED's number for "/dev/gpio"
    int phase;     // 0 or 1
    int interval;  // blink interval [ms]
    int mode;      // LED_STEADY, LED_BLINKING, LED_BLINK_UNTIL_REGISTERED
};

extern const struct event_entry led_blinking_state[];
extern const struct event_entry led_on_state[];
extern const struct event_entry led_no_blinking_state[];

extern const char LED_BLINKING_STATE[];    // "LED BLINKING STATE"
extern const char LED_ON_STATE[];          // "LED ON STATE"
extern const char LED_NO_BLINKING_STATE[]; // "LED NO BLINKING STATE"

struct led *create_led(uint32_t pin);
// The LED's destroy: its state timer goes with it (null: nothing).
void led_destroy(struct led *l);
// Blinks with a new interval [ms].
void led_set_interval(struct led *l, int interval_ms);
// Shows the hook state steadily.
void led_no_blinking(struct led *l);
// The state time of a blink interval.
int led_time(int interval_ms);

#endif
