// The entry point of kestrel-dxtrade.so.
#include "dxtrade/connect.h"
#include "dxtrade/module.h"

namespace {

std::shared_ptr<kestrel::CredentialStore> make_secret_service_store() {
    return std::make_shared<kestrel::SecretServiceStore>();
}

const kestrel::dxtrade::Module kModule{{}, &kestrel::dxtrade::dxtrade_connect, &make_secret_service_store};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name; the returned pointer is valid only
// while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const kestrel::dxtrade::Module* kestrel_dxtrade_module() {
    return &kModule;
}
