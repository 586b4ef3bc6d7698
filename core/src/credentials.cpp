/*
 * Keeps the broker username and password as two separate items in a credential store and chooses
 * which store the process uses. The chosen store is created on first use and shared through one
 * mutex-guarded pointer, which tests or the program can replace. The load and save functions
 * without a store argument fetch that shared store and pass it to the overloads that do the work.
 * Those turn store errors into BrokerError texts meant for the user.
 */
#include "credentials.h"

#include <fmt/format.h>

namespace kestrel {

namespace {

// Guards both g_store and g_default_maker, so that a store is never created from a maker that is
// being replaced.
std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
std::shared_ptr<CredentialStore> (*g_default_maker)() = nullptr;

}  // namespace

std::expected<std::string, CredentialStoreError> UnavailableCredentialStore::read(const std::string&,
                                                                                  const std::string&) {
    return std::unexpected(error());
}

std::expected<void, CredentialStoreError> UnavailableCredentialStore::write(const std::string&, const std::string&,
                                                                           const std::string&) {
    return std::unexpected(error());
}

CredentialStoreError UnavailableCredentialStore::error() const {
    return {CredentialStoreError::Kind::NoStorageAccess, "Couldn't access platform secure storage: " + reason_};
}

// fail is looked up first and by account alone, so a listed account fails for every service even
// when an entry exists.
std::expected<std::string, CredentialStoreError> MemoryCredentialStore::read(const std::string& service,
                                                                             const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto f = fail.find(account); f != fail.end()) return std::unexpected(f->second);
    auto it = entries.find({service, account});
    if (it == entries.end()) return std::unexpected(no_credential_entry());
    return it->second;
}

// A listed failure returns before the map is touched, which leaves the earlier secret in place.
// Otherwise an existing secret is overwritten.
std::expected<void, CredentialStoreError> MemoryCredentialStore::write(const std::string& service,
                                                                       const std::string& account,
                                                                       const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (auto f = fail.find(account); f != fail.end()) return std::unexpected(f->second);
    entries[{service, account}] = secret;
    return {};
}

// Creates the store lazily and keeps it, so the maker runs once until the store is reset. The
// maker runs with the mutex held and must not call this function or the setters, which would
// deadlock. It must return a real store, because the callers below dereference the result. The
// returned shared_ptr keeps a store alive for its user even if another one is set meanwhile.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) {
        g_store = g_default_maker ? g_default_maker()
                                  : std::make_shared<UnavailableCredentialStore>("no credential store in this program");
    }
    return g_store;
}

// Also drops the current store, including one given to set_credential_store. An override therefore
// has to be set after this call.
void set_default_credential_store(std::shared_ptr<CredentialStore> (*maker)()) {
    std::lock_guard lock(g_store_mutex);
    g_default_maker = maker;
    g_store.reset();
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

std::expected<Credentials, BrokerError> load_credentials(CredentialStore& store) {
    auto user = store.read(CREDENTIAL_SERVICE, "username");
    if (!user) {
        // This hint stays in place for Kind::Other; the two more specific kinds replace it.
        const char* hint = "Check that your OS keyring service is running.";
        switch (user.error().kind) {
            case CredentialStoreError::Kind::NoEntry:
                hint = "No credentials saved. Open Settings and enter your broker username/password.";
                break;
            case CredentialStoreError::Kind::NoStorageAccess:
                hint = "No keyring backend available. Ensure gnome-keyring-daemon is running and unlocked "
                       "(a Secret Service provider on the D-Bus session bus); the credential store uses the "
                       "Secret Service backend. Without a desktop session, start kestrel-tui under "
                       "dbus-run-session with a keyring daemon in it: dbus-run-session -- sh -c "
                       "'gnome-keyring-daemon --unlock >/dev/null && kestrel-tui' (type the keyring "
                       "password, then Ctrl-D).";
                break;
            case CredentialStoreError::Kind::Other:
                break;
        }
        return std::unexpected(
            BrokerError::config(fmt::format("Failed to load credentials: {} — {}", user.error().text, hint)));
    }
    // The username read has already succeeded here, so a failure carries only the store's own text
    // and no setup hint.
    auto pass = store.read(CREDENTIAL_SERVICE, "password");
    if (!pass) {
        return std::unexpected(
            BrokerError::config(fmt::format("Failed to load password from keyring: {}", pass.error().text)));
    }
    return Credentials{std::move(*user), std::move(*pass)};
}

std::expected<void, BrokerError> save_credentials(CredentialStore& store, const std::string& username,
                                                  const std::string& password) {
    // The username goes first, and a failure ends the function with the stored password untouched.
    if (auto r = store.write(CREDENTIAL_SERVICE, "username", username); !r) {
        return std::unexpected(BrokerError::config(fmt::format("Failed to save username to keyring: {}", r.error().text)));
    }
    if (auto r = store.write(CREDENTIAL_SERVICE, "password", password); !r) {
        return std::unexpected(BrokerError::config(fmt::format("Failed to save password to keyring: {}", r.error().text)));
    }
    return {};
}

// The temporary shared_ptr lives until the end of the full expression, so the store cannot
// disappear during the call.
std::expected<Credentials, BrokerError> load_credentials() { return load_credentials(*credential_store()); }

std::expected<void, BrokerError> save_credentials(const std::string& username, const std::string& password) {
    return save_credentials(*credential_store(), username, password);
}

}  // namespace kestrel
