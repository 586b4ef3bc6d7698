/*
 * Registering the two functions opens nothing; the first call to either goes through loaded(),
 * which runs load() once and keeps the result for the life of the process. A failure is kept as
 * well, as text: connecting returns it as a configuration error, and the credential store becomes
 * an UnavailableCredentialStore carrying it.
 */
#include "session/dxtrade_module.h"

#include "dxtrade/module.h"
#include "session/worker.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrel {

namespace {

struct Loaded {
    const dxtrade::Module* module = nullptr;
    std::string error;  // why there is no module
};

// Where the module is looked for, in order: beside the program (a build tree),
// then the library folder of an installed program.
std::vector<std::filesystem::path> dxtrade_module_paths(const std::filesystem::path& program) {
    const std::filesystem::path dir = program.parent_path();
    // If KESTREL_MODULE_DIR were "../lib", a program in /opt/k/bin would get /opt/k/lib, with the
    // ".." folded away.
    return {dir / dxtrade::MODULE_FILE, (dir / KESTREL_MODULE_DIR / dxtrade::MODULE_FILE).lexically_normal()};
}

Loaded load() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {nullptr, fmt::format("the program's own path is unknown: {}", ec.message())};
    const auto paths = dxtrade_module_paths(program);
    for (const auto& path : paths) {
        // Only a missing file leads on to the next path; one that exists but fails to load ends
        // the search with its error.
        if (!std::filesystem::exists(path, ec)) continue;
        // Never closed: GLib leaves threads running in what it loads.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return {nullptr, dlerror()};
        auto entry = reinterpret_cast<dxtrade::ModuleEntry>(dlsym(handle, dxtrade::MODULE_ENTRY));
        if (!entry) return {nullptr, fmt::format("{} has no {}", path, dxtrade::MODULE_ENTRY)};
        const dxtrade::Module* module = entry();
        // Checked before the module's functions are called, as another build may disagree about
        // the types passed across, such as Config.
        if (module->key != dxtrade::ModuleKey{}) {
            return {nullptr, fmt::format("{} belongs to another build of kestrel-tui", path)};
        }
        return {module, {}};
    }
    return {nullptr, fmt::format("{} is neither in {} nor in {}", dxtrade::MODULE_FILE, paths[0].parent_path(),
                                 paths[1].parent_path())};
}

const Loaded& loaded() {
    // Initialisation of a local static is thread-safe: if two threads arrive first together, one
    // loads and the other waits.
    static const Loaded once = load();
    return once;
}

ConnectOutcome connect_through_module(const Config& config) {
    const Loaded& l = loaded();
    if (!l.module) {
        return std::unexpected(BrokerError::config(fmt::format("DXtrade support could not be loaded: {}", l.error)));
    }
    return l.module->connect(config);
}

std::shared_ptr<CredentialStore> store_through_module() {
    const Loaded& l = loaded();
    if (!l.module) {
        return std::make_shared<UnavailableCredentialStore>(
            fmt::format("the keyring support could not be loaded: {}", l.error));
    }
    return l.module->make_credential_store();
}

}  // namespace

void use_dxtrade_module() {
    set_connector(BrokerType::Dxtrade, connect_through_module);
    set_default_credential_store(&store_through_module);
}

}  // namespace kestrel
