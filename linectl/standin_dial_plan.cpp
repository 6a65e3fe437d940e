// Stand-in of the digit map loader until the dial-plan module comes: no map
// is loaded.
#include "standin.h"

int load_digit_map(void)
{
    return 0;
}
