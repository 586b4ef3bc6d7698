#pragma once

#include <optional>
#include <string_view>

#include "tws/messages.h"

namespace kestrel::tws {

// Decodes one frame payload (server version 176 layouts). Never throws and
// never trusts counts from the peer: a bad frame becomes `Malformed`.
Message decode_message(std::string_view payload);

// The server hello (first frame); nullopt when it is not "version, time".
std::optional<ServerHello> decode_server_hello(std::string_view payload);

// Splits the managed-accounts text: commas, blanks trimmed, empties dropped.
std::vector<std::string> split_accounts(std::string_view text);

}  // namespace kestrel::tws
