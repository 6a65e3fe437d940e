// sip-agent: the program entry. Start-up, strictly in this order: the
// buffered log and the stop signals, the SIP timer and call time-out keys of
// the store (handed to the SIP stack), the command line, the application
// record, then the main loop until SIGTERM or SIGINT, after which the record
// is freed and the program ends with status 0.
#include "app/app.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/sip_adapt.h"

static struct app ast_app;
static struct cmd_config ast_config; // its texts live as long as the program

int main(int argc, char **argv)
{
    // The log is buffered and written out once per turn of the loop.
    klog_init();
    app_catch_stop_signals();

    set_osip_default_value();
    set_osip_timer_value(options_stack_values.t1, options_stack_values.t2,
                         options_stack_values.non_invite_exp, options_stack_values.invite_exp);
    set_osip_pound_as_alphanum(options_stack_values.pound_as_alphanum);
    parse_cmd(argc, argv, &ast_config);
    if (app_init(&ast_app, &ast_config) != 0) {
        kwarn("App init error!");
        loop();
    } else if (app_run(&ast_app) != 0 || !app_stopping()) {
        kwarn("App run error!");
        loop();
    }
    app_destroy(&ast_app);
    return 0;
}
