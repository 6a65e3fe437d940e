// buffer: the one shared scratch buffer of sip-agent. Every subsystem
// formats and receives into it; the start-up (app_init) allocates it.
#ifndef GW_RUNTIME_BUFFER_H
#define GW_RUNTIME_BUFFER_H

#define GS_BUFFER_SIZE 65535 // [bytes] shared scratch buffer, terminating zero included

// The shared scratch buffer (GS_BUFFER_SIZE bytes), allocated by app_init and
// never freed; null before. A user owns it only until it returns to the main
// loop.
extern char *gs_buffer;

#endif
