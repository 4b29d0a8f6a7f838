#include "server/modules/pid_calibrator/models/models.h"
