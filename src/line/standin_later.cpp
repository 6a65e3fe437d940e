// Stand-ins for operations of the call-transfer sessions, which come with
// later work. Each is weak so that the real definition replaces it without a
// clash; whoever writes the real one
// deletes it here (and this file when it is empty).
#include "line/line_int.h"

#include "runtime/klog.h"

#include <cstdlib>

__attribute__((weak)) int ct_session_destroy(void *session)
{
    // No transfer session is ever made before the sessions exist.
    if (!session)
        return -1;
    return 0;
}
