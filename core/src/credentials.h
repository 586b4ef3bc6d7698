#pragma once

#include "broker_error.h"

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kestrel {

inline constexpr const char* CREDENTIAL_SERVICE = "kestrel";

struct Credentials {
    std::string username;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// A failure of the credential store, by kind; `text` is the store's own wording.
struct CredentialStoreError {
    enum class Kind { NoEntry, NoStorageAccess, Other };
    Kind kind;
    std::string text;
};

// What every store answers for an item it does not hold.
inline CredentialStoreError no_credential_entry() {
    return {CredentialStoreError::Kind::NoEntry, "No matching entry found in secure storage"};
}

// The operating system's credential store, addressed by (service, account name).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::string, CredentialStoreError> read(const std::string& service,
                                                                  const std::string& account) = 0;
    virtual std::expected<void, CredentialStoreError> write(const std::string& service, const std::string& account,
                                                            const std::string& secret) = 0;
};

// The Secret Service (gnome-keyring and friends) over D-Bus: an item whose
// attributes are service=<service> and account=<account name>. Part of the
// DXtrade library (it brings libsecret and GLib).
class SecretServiceStore final : public CredentialStore {
public:
    std::expected<std::string, CredentialStoreError> read(const std::string& service,
                                                          const std::string& account) override;
    std::expected<void, CredentialStoreError> write(const std::string& service, const std::string& account,
                                                    const std::string& secret) override;
};

// A store that cannot be reached: every call fails with NoStorageAccess,
// "Couldn't access platform secure storage: <reason>".
class UnavailableCredentialStore final : public CredentialStore {
public:
    explicit UnavailableCredentialStore(std::string reason) : reason_(std::move(reason)) {}
    std::expected<std::string, CredentialStoreError> read(const std::string& service,
                                                          const std::string& account) override;
    std::expected<void, CredentialStoreError> write(const std::string& service, const std::string& account,
                                                    const std::string& secret) override;

private:
    CredentialStoreError error() const;
    std::string reason_;
};

// In-memory store for unit tests; a write or read of an account listed in
// `fail` fails with that error.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::expected<std::string, CredentialStoreError> read(const std::string& service,
                                                          const std::string& account) override;
    std::expected<void, CredentialStoreError> write(const std::string& service, const std::string& account,
                                                    const std::string& secret) override;

    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::map<std::string, CredentialStoreError> fail;

private:
    std::mutex mutex_;
};

// The process-wide store: the one set, else what the program's default maker
// gives (the Secret Service in kestrel-tui), else a store that always fails
// with NoStorageAccess. Setting nullptr goes back to the default.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);
void set_default_credential_store(std::shared_ptr<CredentialStore> (*maker)());

std::expected<Credentials, BrokerError> load_credentials();
std::expected<void, BrokerError> save_credentials(const std::string& username, const std::string& password);

std::expected<Credentials, BrokerError> load_credentials(CredentialStore& store);
std::expected<void, BrokerError> save_credentials(CredentialStore& store, const std::string& username,
                                                  const std::string& password);

}  // namespace kestrel
