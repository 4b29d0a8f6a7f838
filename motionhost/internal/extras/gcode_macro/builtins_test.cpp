#include "motionhost/internal/extras/gcode_macro/template.h"
