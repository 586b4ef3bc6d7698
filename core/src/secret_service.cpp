// The Secret Service store. It lives apart from the rest of the credential
// code because libsecret brings GLib and GIO with it: the program loads it
// only when a login is read or saved.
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

}  // namespace

std::expected<std::string, CredentialStoreError> SecretServiceStore::read(const std::string& service,
                                                                          const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(kestrel_schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) return std::unexpected(classify(error));
    if (!secret) return std::unexpected(no_credential_entry());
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

}  // namespace kestrel
