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
// attributes are service=<service> and account=<account name>.
class SecretServiceStore final : public CredentialStore {
public:
    std::expected<std::string, CredentialStoreError> read(const std::string& service,
                                                          const std::string& account) override;
    std::expected<void, CredentialStoreError> write(const std::string& service, const std::string& account,
                                                    const std::string& secret) override;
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

// The process-wide store (the Secret Service unless replaced, e.g. by tests).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

std::expected<Credentials, BrokerError> load_credentials();
std::expected<void, BrokerError> save_credentials(const std::string& username, const std::string& password);

std::expected<Credentials, BrokerError> load_credentials(CredentialStore& store);
std::expected<void, BrokerError> save_credentials(CredentialStore& store, const std::string& username,
                                                  const std::string& password);

}  // namespace kestrel
