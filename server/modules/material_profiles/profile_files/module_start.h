// What both profile modules do while they start: wait for the file module's port and its
// first answer, and make their own folders and the places of the tools' links usable.
#pragma once

#include <string>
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

// Makes one of the module's own folders (every missing parent too, 0777 before the
// umask). A file in its place would fail every use of the folder at every start: it is
// set aside under its dated damaged name first. Failures are logged with `module`
// and show on first use.
void MakeOwnFolder(const std::string& dir, std::string_view module);
// Frees the place of a tool's link before the link is made again: what stands there and
// is no link (a folder, which the link cannot replace, or a file) is set aside under its
// dated damaged name, so nothing of it is lost. Failures are logged with `module`.
void SetAsideUnlessLink(const std::string& link, std::string_view module);

}  // namespace varnod::modules::profile_files
