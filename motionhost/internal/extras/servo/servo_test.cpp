#include "motionhost/internal/extras/servo/servo.h"
