#include "motionhost/internal/extras/pwm_cycle_time/pwm_cycle_time.h"
