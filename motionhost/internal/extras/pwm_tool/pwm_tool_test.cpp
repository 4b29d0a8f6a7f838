#include "motionhost/internal/extras/pwm_tool/pwm_tool.h"
