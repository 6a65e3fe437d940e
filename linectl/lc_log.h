// lc_log: the levelled log of linectl through the framework's __debug_log:
// 1 a failed system call ("SYS ERROR: %m"), 2 rejected input ("FAILED"),
// 3 a check point ("CHECK POINT"), 4 tracing. The output is buffered and
// written out by the framework's loop before it waits; a pause that stops
// the whole program, a word to sip-agent and a request to the DSP driver call
// gw_log_flush() first, so what led to them is in the log before they act.
#ifndef LINECTL_LC_LOG_H
#define LINECTL_LC_LOG_H

#include "gw_log.h"
#include "lc_app.h"

#define LC_LOG(level, ...) __debug_log((level), __func__, __FILE__, __LINE__, __VA_ARGS__)

#endif
