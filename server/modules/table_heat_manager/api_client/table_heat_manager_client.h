// The client of the bed heat manager, as the touchscreen reads the bed's display state.
// Its users fill `port` from ResolveModule("table-heat-manager").
#pragma once

#include "common/error.h"
#include "server/modules/table_heat_manager/models/models.h"

namespace varnod::modules::table_heat_manager {

struct TableHeatManagerApiClient {
  int port = 0;

  common::Result<TableHeaterState> GetState() const;
};

}  // namespace varnod::modules::table_heat_manager
