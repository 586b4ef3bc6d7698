#include "credentials.h"

#include <libsecret/secret.h>

namespace kestrel {

namespace {

const SecretSchema* kestrel_schema() {
    // DONT_MATCH_NAME: entries made by other tools (secret-tool) with the same
    // attributes are found too, and ours are found by them.
    static const SecretSchema schema = {
        "org.kestrel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

CredentialStoreError classify(GError* error) {
    CredentialStoreError e{CredentialStoreError::Kind::Other, error->message ? error->message : "unknown error"};
    // Errors of the bus itself mean there is no usable Secret Service;
    // errors the service reports (locked, prompt dismissed...) are "other".
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        e.kind = CredentialStoreError::Kind::NoStorageAccess;
        e.text = "Couldn't access platform secure storage: " + e.text;
    } else {
        e.text = "Platform secure storage failure: " + e.text;
    }
    g_error_free(error);
    return e;
}

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

const char* kNoEntryText = "No matching entry found in secure storage";

}  // namespace

std::expected<std::string, CredentialStoreError> SecretServiceStore::read(const std::string& service,
                                                                          const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(kestrel_schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) return std::unexpected(classify(error));
    if (!secret) return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::NoEntry, kNoEntryText});
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

std::expected<void, CredentialStoreError> SecretServiceStore::write(const std::string& service,
                                                                    const std::string& account,
                                                                    const std::string& secret) {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    const gboolean ok =
        secret_password_store_sync(kestrel_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) return std::unexpected(classify(error));
    if (!ok) {
        return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::Other,
                                                    "Platform secure storage failure: the secret was not stored"});
    }
    return {};
}

std::expected<std::string, CredentialStoreError> MemoryCredentialStore::read(const std::string& service,
                                                                             const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto f = fail.find(account); f != fail.end()) return std::unexpected(f->second);
    auto it = entries.find({service, account});
    if (it == entries.end()) return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::NoEntry, kNoEntryText});
    return it->second;
}

std::expected<void, CredentialStoreError> MemoryCredentialStore::write(const std::string& service,
                                                                       const std::string& account,
                                                                       const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (auto f = fail.find(account); f != fail.end()) return std::unexpected(f->second);
    entries[{service, account}] = secret;
    return {};
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = std::make_shared<SecretServiceStore>();
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

std::expected<Credentials, BrokerError> load_credentials(CredentialStore& store) {
    auto user = store.read(CREDENTIAL_SERVICE, "username");
    if (!user) {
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
    auto pass = store.read(CREDENTIAL_SERVICE, "password");
    if (!pass) {
        return std::unexpected(
            BrokerError::config(fmt::format("Failed to load password from keyring: {}", pass.error().text)));
    }
    return Credentials{std::move(*user), std::move(*pass)};
}

std::expected<void, BrokerError> save_credentials(CredentialStore& store, const std::string& username,
                                                  const std::string& password) {
    if (auto r = store.write(CREDENTIAL_SERVICE, "username", username); !r) {
        return std::unexpected(BrokerError::config(fmt::format("Failed to save username to keyring: {}", r.error().text)));
    }
    if (auto r = store.write(CREDENTIAL_SERVICE, "password", password); !r) {
        return std::unexpected(BrokerError::config(fmt::format("Failed to save password to keyring: {}", r.error().text)));
    }
    return {};
}

std::expected<Credentials, BrokerError> load_credentials() { return load_credentials(*credential_store()); }

std::expected<void, BrokerError> save_credentials(const std::string& username, const std::string& password) {
    return save_credentials(*credential_store(), username, password);
}

}  // namespace kestrel
