/*
 * Lists directories and downloads files of the cloud library by repeating small request/answer
 * exchanges until a result is complete. Each exchange carries a fresh random request id, and its
 * first failure ends the whole operation. List advances by the number of directories and files
 * received, Download by the number of bytes, and both have a fixed limit on requests.
 */
#include "server/modules/material_profiles/cloud/cloud.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/format.h"
#include "server/modules/material_profiles/cloud/wire.h"
#include "server/modules/material_profiles/mrf/text.h"

namespace varnod::modules::material_profiles::cloud {

std::string String(const ID& id) {
  return mrf::EncodeHex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

common::Result<ID> ParseID(std::string_view text) {
  auto bytes = mrf::DecodeHex(text);
  ID id{};
  // The size is checked before the copy below, which always writes 16 bytes from the decoded text.
  if (!bytes || bytes->size() != id.size()) {
    return common::Fail(common::Errorf(kBadId, "cloud id must be %d hex characters", 32));
  }
  std::memcpy(id.data(), bytes->data(), id.size());
  return id;
}

std::chrono::milliseconds EffectiveTimeout(const Client& client) {
  return client.Timeout.count() > 0 ? client.Timeout : kDefaultTimeout;
}

common::Result<Dir> List(const Client& client, const std::optional<ID>& id) {
  Dir dir;
  std::set<ID> seen;
  Page offsets;
  for (int request = 0; request < kMaxListRequests; ++request) {
    const bool first = request == 0;
    const std::uint32_t request_id = randomRequestID();
    // The first request for the root carries neither id nor pages; for a known directory it asks
    // for the first page at once. Later requests use the id that the first answer gave, which is
    // why an answer without one is refused.
    const std::string body = first ? requestDocument(client.Serial, request_id, id, id ? std::optional(Page{}) : std::nullopt)
                                   : requestDocument(client.Serial, request_id, dir.id, offsets);
    const answer a = TRY(exchange(client, body, request_id));
    if (first) {
      if (!a.hasID) return common::Fail(kCorrupted, "cloud response is corrupted");
      dir.id = a.id;
      dir.Name = a.name;
      dir.Parent = a.parent;
      dir.HasParent = a.hasParent;
    }
    std::uint32_t dirs = 0, files = 0, fresh = 0;
    for (const Item& item : a.items) {
      // Repeated items count here as well, since the offsets are positions in the server's lists
      // and not in dir.Items.
      ++(item.Dir ? dirs : files);
      if (seen.insert(item.id).second) {
        dir.Items.push_back(item);
        ++fresh;
      }
    }
    // The root's first answer may name the root alone: its items come with the pages.
    const bool answered = !first || id || !a.items.empty();
    const bool last_page = dirs < kPageSize && files < kPageSize;
    // A page with fewer than 16 of both kinds is the last. With 3 directories and 20 files, the
    // first page brings 3 and 16, the second 0 and 4. A later page with nothing new also ends the
    // listing, so a server that repeats itself cannot prolong it.
    if (answered && (last_page || (!first && fresh == 0))) return dir;
    offsets.dirs += dirs;
    offsets.files += files;
  }
  return dir;
}

common::Result<std::string> Download(const Client& client, const ID& id) {
  std::string data;
  std::uint32_t total = 0;
  for (int request = 0; request < kMaxDownloadRequests; ++request) {
    std::uint16_t count = kPieceSize;
    if (request > 0 && total > 0) {
      if (data.size() >= total) break;
      // For 10000 bytes the third request asks for 10000 - 8192 = 1808.
      count = static_cast<std::uint16_t>(std::min<std::size_t>(kPieceSize, total - data.size()));
    }
    const std::uint32_t request_id = randomRequestID();
    const answer a =
        TRY(exchange(client, fileDocument(client.Serial, request_id, id, static_cast<std::uint32_t>(data.size()), count),
                     request_id));
    if (request == 0) total = a.length;
    if (a.data.empty()) break;
    // A server that ignores the offset sends the first piece again.
    if (request > 0 && data.starts_with(a.data)) return common::Fail(kIncomplete, "cloud response is incomplete");
    data += a.data;
    if (data.size() > kMaxFileSize) return common::Fail(kTooLarge, "cloud file is too large");
    // Goes on only after a full piece, and only while the stated length is not reached or none was
    // stated.
    if (!((total == 0 || total > data.size()) && a.data.size() >= count)) break;
  }
  // Checked before the empty case: a stated length with no data is incomplete, not missing.
  if (total > 0 && total != data.size()) return common::Fail(kIncomplete, "cloud response is incomplete");
  if (data.empty()) return common::Fail(kNotFound, "cloud item is not found");
  return data;
}

}  // namespace varnod::modules::material_profiles::cloud
