// klog: diagnostics of sip-agent on standard error. Each line starts with the
// source file, line and function in green ("\e[1;32m%s:%d:%s():\e[m"), then a
// tab and the text; warnings carry the same prefix in red. Passwords, digest
// responses and keys are never passed to these macros. After klog_init the
// output is buffered: the main loop writes it out with klog_flush once per
// turn before it sleeps, and so does every wait that blocks the program.
#ifndef GW_RUNTIME_KLOG_H
#define GW_RUNTIME_KLOG_H

#include <cstdio>

#define KLOG_GREEN "\033[1;32m"
#define KLOG_RED "\033[1;31m"
#define KLOG_END "\033[m"

// Buffers the log output (and writes it out on a crash); first thing in main.
void klog_init(void);
// Writes out the buffered log output.
void klog_flush(void);

#define klog(fmt, ...)                                                        \
    fprintf(stderr, KLOG_GREEN "%s:%d:%s():" KLOG_END "\t" fmt "\n", __FILE__, \
            __LINE__, __func__, ##__VA_ARGS__)

#define kwarn(fmt, ...)                                                     \
    fprintf(stderr, KLOG_RED "%s:%d:%s():" KLOG_END "\t" fmt "\n", __FILE__, \
            __LINE__, __func__, ##__VA_ARGS__)

#endif
