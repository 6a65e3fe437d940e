// standin: the digit-map loader's declaration until the dial-plan module
// gives it in its own header; standin_dial_plan.cpp holds its stand-in.
#ifndef LINECTL_STANDIN_H
#define LINECTL_STANDIN_H

// dial_plan: reads "/tmp/digit_map" once; 0 or -1.
int load_digit_map(void);

#endif
