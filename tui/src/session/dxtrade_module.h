#pragma once

// kestrel-tui reaches the DXtrade connector and the keyring through
// kestrel-dxtrade.so, loaded the first time either is needed: a TWS session
// then never maps libcurl, OpenSSL, libsecret or GLib.

namespace kestrel {

// Points the DXtrade connector and the default credential store at the module.
void use_dxtrade_module();

}  // namespace kestrel
