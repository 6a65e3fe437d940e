// main: the entry point of linectl. It sets up, in a fixed order, everything
// the framework's loop then runs; see main() for the order.
#include "audio.h"
#include "auto_reload.h"
#include "cid.h"
#include "coordinator.h"
#include "dial_plan.h"
#include "gpio.h"
#include "ipin.h"
#include "lc_app.h"
#include "lc_log.h"

#include <csignal>
#include <cstdlib>

/*
 * Start-up, in this order:
 *  0. buffer the log output (written out by the loop before it waits);
 *  1. ignore child-exit (auxiliary programs are never waited for) and broken
 *     pipe (a send to a vanished peer must not end the program);
 *  2. register with the framework;
 *  3. empty the channel registry;
 *  4. the audio table and the 40 ms playback interval callback;
 *  5. the automatic reboot, when configured;
 *  6. the GPIO device: without it the program ends with status -1;
 *  7. the channels, one per configured line (a line that cannot be made is
 *     left out);
 *  8. the "/etc/ipin" event FIFO (the start goes on without it);
 *  9. the GPIO monitor;
 * 10. the digit map;
 * 11. SIGTERM and SIGINT end the framework's loop;
 * 12. the framework's loop, until such a signal;
 * 13. the way out, in the reverse order of the start: the FIFO, the GPIO
 *     monitor, the channels, the caller-ID accumulator, the stop signals;
 *     then the program ends with status 0.
 */
int main(int argc, char **argv)
{
    gw_log_init();
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "linectl");
    coordinator_init();
    audio_dev_init();
    linectl_auto_reboot_init();
    if (gpio_init() < 0) {
        LC_LOG(4, "gpio init failed!");
        exit(-1);
    }
    if (create_channels() < 0) {
        LC_LOG(4, "create channels failed!");
        exit(-1);
    }
    if (ipin_callback_init() < 0)
        LC_LOG(4, "create ipin callback fail!");
    gpio_monitor_create();
    load_digit_map();
    app_stop_on_signals();
    app_run();
    ipin_callback_close();
    gpio_monitor_destroy();
    destroy_channels();
    cid_release();
    app_stop_signals_release();
    return 0;
}
