// klog: the buffered log output of sip-agent, kept by the platform layer.
#include "runtime/klog.h"

#include "gw_log.h"

void klog_init(void)
{
    gw_log_init();
}

void klog_flush(void)
{
    gw_log_flush();
}
