// Stand-in of the scheduled reboot until its module comes: nothing is
// scheduled.
#include "lc_log.h"
#include "standin.h"

void linectl_auto_reboot_init(void)
{
    LC_LOG(4, "CHECK POINT");
}
