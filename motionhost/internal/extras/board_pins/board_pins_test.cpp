#include "motionhost/internal/extras/board_pins/board_pins.h"
