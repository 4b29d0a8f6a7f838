// What both profile modules wait for while they start: the file module's port and its
// first answer.
#pragma once

#include <string_view>

#include "common/sync.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"

namespace varnod::modules::profile_files {

// Waits for the resolver, then asks it for the file module every 10 ms until it gives a
// port. The client on that port, or on port 0 when `stop` fired first.
fs_rw::FsReaderApiClient ResolveFileModule(const common::Signal& stop);
// Asks the file module for its status until it answers, 10 ms between attempts (the
// module stands earlier in the list and answers soon; the pause keeps a missing one
// from taking a whole core). False when `stop` fired first.
bool WaitForFileModule(const fs_rw::FsReaderApiClient& client, const common::Signal& stop);

}  // namespace varnod::modules::profile_files
