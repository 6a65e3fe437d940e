// buffer: the one shared scratch buffer of sip-agent (see buffer.h).
#include "runtime/buffer.h"

char *gs_buffer;
