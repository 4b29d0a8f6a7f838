#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"
