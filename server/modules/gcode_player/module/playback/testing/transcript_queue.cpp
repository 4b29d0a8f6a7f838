#include "server/modules/gcode_player/module/playback/testing/transcript_queue.h"
