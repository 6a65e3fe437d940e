// Stand-in of the audio module until it comes: the table is cleared; no
// playback interval callback is registered.
#include "audio.h"

#include <cstring>

struct audio_table audio_dev;

void audio_dev_init(void)
{
    memset(&audio_dev, 0, sizeof(audio_dev));
}
