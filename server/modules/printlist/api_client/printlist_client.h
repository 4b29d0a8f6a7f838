// The client of the print-list module, as the touchscreen lists print lists and their
// tasks. Its users fill `port` from ResolveModule("printlist").
#pragma once

#include <vector>

#include "common/error.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::printlist {

struct PrintlistApiClient {
  int port = 0;

  // GET "/get_all_printlists".
  common::Result<std::vector<PrintList>> GetAllPrintLists() const;
  // POST "/get_printlist" with {"id"}.
  common::Result<PrintList> GetPrintList(const std::string& id) const;
};

}  // namespace varnod::modules::printlist
