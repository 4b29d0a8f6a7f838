#include "motionhost/internal/extras/multi_pin/multi_pin.h"
