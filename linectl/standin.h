// standin: declarations of the start-up steps whose modules come later (the
// GPIO device and monitor, the scheduled reboot, the "/etc/ipin" event FIFO
// and the digit map). Each stand-in lives in standin_<module>.cpp and is
// deleted with its declaration here when the module that replaces it comes;
// the module's own header then declares it.
#ifndef LINECTL_STANDIN_H
#define LINECTL_STANDIN_H

#include "auto_reload.h"
#include "gpio.h"
#include "ipin.h"

// dial_plan: reads "/tmp/digit_map" once; 0 or -1.
int load_digit_map(void);

#endif
