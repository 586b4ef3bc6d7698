#pragma once

// The DXtrade connector and the Secret Service store, as kestrel-tui loads
// them on first use: they bring libcurl, OpenSSL, libsecret and GLib, which a
// TWS session never needs. The module takes everything else (model, state,
// channel, debug log) from the program that loads it, so there is one of each.

#include "config.h"
#include "connection.h"
#include "credentials.h"

#include <cstddef>
#include <memory>

namespace kestrel::dxtrade {

inline constexpr const char* MODULE_FILE = "kestrel-dxtrade.so";
inline constexpr const char* MODULE_ENTRY = "kestrel_dxtrade_module";

// Both sides must be built from the same sources: a module from another build
// is refused rather than handed objects whose layout it does not know.
struct ModuleKey {
    int interface = 1;
    std::size_t config = sizeof(Config);
    std::size_t connection = sizeof(Connection);
    std::size_t broker_error = sizeof(BrokerError);
    std::size_t credential_store = sizeof(CredentialStore);
    bool operator==(const ModuleKey&) const = default;
};

struct Module {
    ModuleKey key;
    ConnectOutcome (*connect)(const Config& config);
    std::shared_ptr<CredentialStore> (*make_credential_store)();
};

// The module's one exported symbol (MODULE_ENTRY).
using ModuleEntry = const Module* (*)();

}  // namespace kestrel::dxtrade
