#pragma once

// kestrel-tui reaches the DXtrade connector and the keyring through
// kestrel-dxtrade.so, loaded the first time either is needed: a TWS session
// then never maps libcurl, OpenSSL, libsecret or GLib.

#include <filesystem>
#include <vector>

namespace kestrel {

// Points the DXtrade connector and the default credential store at the module.
void use_dxtrade_module();

// Where the module is looked for, in order: beside the program (a build tree),
// then the library folder of an installed program.
std::vector<std::filesystem::path> dxtrade_module_paths(const std::filesystem::path& program);

}  // namespace kestrel
