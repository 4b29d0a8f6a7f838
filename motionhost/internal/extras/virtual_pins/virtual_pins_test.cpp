#include "motionhost/internal/extras/virtual_pins/virtual_pins.h"
