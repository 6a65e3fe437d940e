#include "led.h"

#include "coordinator.h"
#include "gpio.h"
#include "lc_app.h"
#include "utils.h"

#include <cstdlib>
#include <cstring>

const char LED_BLINKING_STATE[] = "LED BLINKING STATE";
const char LED_ON_STATE[] = "LED ON STATE";
const char LED_NO_BLINKING_STATE[] = "LED NO BLINKING STATE";

static int on_blinking_timed_out(void *rec, const char *event, void *arg);
static int on_blinking_sync(void *rec, const char *event, void *arg);
static int on_blinking_hook_up(void *rec, const char *event, void *arg);
static int on_hook_down_blink(void *rec, const char *event, void *arg);
static int on_no_blinking_hook_up(void *rec, const char *event, void *arg);
static int on_no_blinking_hook_down(void *rec, const char *event, void *arg);

// event, handler
const struct event_entry led_blinking_state[] = {
    {"OnTimedOut", on_blinking_timed_out},
    {"SYNC", on_blinking_sync},
    {"HookUp", on_blinking_hook_up},
    {"HookDown", on_hook_down_blink},
    {nullptr, nullptr},
};

const struct event_entry led_on_state[] = {
    {"HookDown", on_hook_down_blink},
    {nullptr, nullptr},
};

const struct event_entry led_no_blinking_state[] = {
    {"HookUP", on_no_blinking_hook_up},
    {"HookDown", on_no_blinking_hook_down},
    {nullptr, nullptr},
};

int led_time(int interval_ms)
{
    if (interval_ms < 1)
        interval_ms = 1;
    return STATE_TIME_MS | (interval_ms & (STATE_TIME_MS - 1));
}

static void load_blinking(struct led *l)
{
    _linectl_load_state(l, LED_BLINKING_STATE, led_blinking_state, led_time(l->interval), 0, nullptr);
}

// Lit at phase 0, dark at phase 1; the next expiry shows the other phase.
static int on_blinking_timed_out(void *rec, const char *, void *)
{
    struct led *l = (struct led *)rec;
    LIGHT(l->pin, l->phase == 0 ? GPIO_LED_LIT : GPIO_LED_DARK);
    load_blinking(l);
    l->phase = !l->phase;
    return 0;
}

static int on_blinking_sync(void *rec, const char *, void *)
{
    struct led *l = (struct led *)rec;
    l->phase = 1;
    LIGHT(l->pin, GPIO_LED_DARK);
    load_blinking(l);
    return 0;
}

static int on_blinking_hook_up(void *rec, const char *, void *)
{
    struct led *l = (struct led *)rec;
    LIGHT(l->pin, GPIO_LED_LIT);
    _linectl_load_state(l, LED_ON_STATE, led_on_state, -1, 0, nullptr);
    return 0;
}

// Back to blinking with every LED in step.
static int on_hook_down_blink(void *rec, const char *, void *)
{
    struct led *l = (struct led *)rec;
    l->phase = 0;
    LIGHT(l->pin, GPIO_LED_DARK);
    load_blinking(l);
    emit_event_to_all_leds("SYNC", nullptr);
    return 0;
}

static int on_no_blinking_hook_up(void *rec, const char *, void *)
{
    LIGHT(((struct led *)rec)->pin, GPIO_LED_LIT);
    return 0;
}

static int on_no_blinking_hook_down(void *rec, const char *, void *)
{
    LIGHT(((struct led *)rec)->pin, GPIO_LED_DARK);
    return 0;
}

struct led *create_led(uint32_t pin)
{
    struct led *l = (struct led *)calloc(1, sizeof(*l));
    if (!l)
        return nullptr;
    l->pin = pin;
    linectl_state_machine_init(l);
    l->interval = LED_FAST_MS;
    const char *tp = get_syscfg("TELPORT");
    unsigned long lines = tp ? cfg_number(tp) : 1;
    const char *blink = get_syscfg("LED_BLINKING");
    if (lines != 1 && blink && (strcmp(blink, "1") == 0 || strcmp(blink, "2") == 0)) {
        load_blinking(l);
        l->mode = blink[0] == '1' ? LED_BLINKING : LED_BLINK_UNTIL_REGISTERED;
        emit_event_to_all_leds("SYNC", nullptr);
        return l;
    }
    _linectl_load_state(l, LED_NO_BLINKING_STATE, led_no_blinking_state, -1, 0, nullptr);
    l->mode = LED_STEADY;
    LIGHT(pin, GPIO_LED_DARK);
    emit_event_to_all_leds("SYNC", nullptr);
    return l;
}

void led_destroy(struct led *l)
{
    if (!l)
        return;
    linectl_state_machine_destroy(l);
    free(l);
}

void led_set_interval(struct led *l, int interval_ms)
{
    l->interval = interval_ms;
    load_blinking(l);
}

void led_no_blinking(struct led *l)
{
    _linectl_load_state(l, LED_NO_BLINKING_STATE, led_no_blinking_state, -1, 0, nullptr);
}
