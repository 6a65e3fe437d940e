// sip-agent: the program entry. Start-up, strictly in this order: the SIP
// timer and call time-out keys of the store (handed to the SIP stack), the
// command line, the application record, then the main loop for good.
#include "app/app.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/sip_adapt.h"

static struct app ast_app;

int main(int argc, char **argv)
{
    // The log is buffered and written out once per turn of the loop.
    klog_init();

    struct cmd_config config;
    set_osip_default_value();
    set_osip_timer_value(options_stack_values.t1, options_stack_values.t2,
                         options_stack_values.non_invite_exp, options_stack_values.invite_exp);
    set_osip_pound_as_alphanum(options_stack_values.pound_as_alphanum);
    parse_cmd(argc, argv, &config);
    if (app_init(&ast_app, &config) != 0) {
        kwarn("App init error!");
        loop();
    }
    app_run(&ast_app);
    kwarn("App run error!");
    loop();
    return 0;
}
