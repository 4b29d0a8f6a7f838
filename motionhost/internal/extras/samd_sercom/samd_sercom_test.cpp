#include "motionhost/internal/extras/samd_sercom/samd_sercom.h"
