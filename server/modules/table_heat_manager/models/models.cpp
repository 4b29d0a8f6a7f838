#include "server/modules/table_heat_manager/models/models.h"
