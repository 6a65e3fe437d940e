// standin: declarations of the start-up steps whose modules come later (the
// GPIO device and monitor, the scheduled reboot, the "/etc/ipin" event FIFO
// and the digit map). Each stand-in lives in standin_<module>.cpp and is
// deleted with its declaration here when the module that replaces it comes;
// the module's own header then declares it.
#ifndef LINECTL_STANDIN_H
#define LINECTL_STANDIN_H

// gpio: opens "/dev/gpio" and turns its interrupts off; descriptor or -1.
int gpio_init(void);
// gpio: starts the 500 ms DSP input monitor; 0.
int gpio_monitor_create(void);
// auto_reload: schedules the automatic reboot when it is configured.
void linectl_auto_reboot_init(void);
// callback: opens and registers "/etc/ipin"; 0 or -1.
int ipin_callback_init(void);
// dial_plan: reads "/tmp/digit_map" once; 0 or -1.
int load_digit_map(void);

#endif
