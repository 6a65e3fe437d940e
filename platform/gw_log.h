// gw_log: the log output of both programs. Standard error (and standard
// output, which carries a few of sip-agent's lines) is fully buffered, so a
// turn of the loop costs one write however many lines it logs; each program
// flushes once per loop turn before it sleeps, before every blocking wait and
// at exit. On a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and when a
// sanitizer ends the program, what is buffered is written first, and the
// signal then takes its earlier course.
#ifndef GW_PLATFORM_LOG_H
#define GW_PLATFORM_LOG_H

#define GW_LOG_BUFFER_SIZE 65536 // [bytes] buffered log output; a fuller buffer is written at once

// Makes the log output buffered and installs the crash-path flush. Called
// once, first thing in main.
void gw_log_init(void);
// Writes out what the log holds.
void gw_log_flush(void);

#endif
