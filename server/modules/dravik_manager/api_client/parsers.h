// The parsers of the system-manager service's reply texts. Each first trims white space
// from the whole reply; the line parsers then take the pieces between "\n", trim each
// and skip empty ones. A parser that fails gives no record and the error; the raw text
// stays available through the client's operation of the same name ending in Raw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::modules::dravik_manager {

// One zone name per line; "busy" is the busy error.
common::Result<std::vector<std::string>> ParseTimezoneList(std::string_view reply);
// ESSID;band;dBm;on|off per line; "busy" is the busy error. A line that cannot be read
// is left out, its error added to `skipped` when given; the reply fails, with the first
// line's error, only when no line can be read.
common::Result<std::vector<NetworkInfo>> ParseNets(std::string_view reply,
                                                   std::vector<common::Error>* skipped = nullptr);
// interface#family#address/prefix per line.
common::Result<std::vector<HostIP>> ParseHostIPList(std::string_view reply);
// interface#gateway per line, both taken as they stand.
common::Result<std::vector<GatewayInfo>> ParseGatewayList(std::string_view reply);
// "static", "dhcp" or "unknown".
common::Result<IPStatus> ParseIPStatus(std::string_view reply);
// busy#downloaded#fullsize.
common::Result<DownloadFWState> ParseDownloadFWState(std::string_view reply);
// signature#s_layer_version#flags#hw#sw#date#size#crc16, each a decimal of its field's
// width and sign.
common::Result<HeaderData> ParseHeaderData(std::string_view reply);

}  // namespace varnod::modules::dravik_manager
