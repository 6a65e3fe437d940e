// lc_proc: starting auxiliary programs and signalling processes by name for
// linectl. Programs are named by their system path ("/usr/bin/set_gain");
// the host build runs them only from under GW_ROOT and refuses every start
// when no root is set, and signals only processes of our own user whose
// executable lies under the root.
#ifndef GW_PLATFORM_LC_PROC_H
#define GW_PLATFORM_LC_PROC_H

#include <sys/types.h>

// Starts `path` with the argument list `argv` (null-terminated) in a new
// process that is never waited for; a child that cannot run the program ends
// with status 0. Gives the child's process number, or -1 when the path is
// refused or no process can be made.
pid_t lc_proc_start(const char *path, char *const argv[]);

// Sends `sig` to every process whose name (the command line's first word
// after its last "/") is `name` and that may be signalled (above). Gives the
// number signalled, or -1 when "/proc" cannot be read.
int lc_proc_signal_by_name(const char *name, int sig);

#endif
