/*
 * Checks how the broker login is read from and written to a credential store, and what the user is
 * told when that fails. Most tests use an in-memory store whose entries are keyed by service and
 * account and whose failures are set per account name. The Secret Service tests need a real
 * keyring and run only when KESTREL_KEYRING_TEST is set, while the last test needs that variable
 * to be absent. In both directions the username is handled before the password, and the first
 * failure ends the operation.
 */
#include "credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrel;

namespace {

using Kind = CredentialStoreError::Kind;

TEST(Credentials, LoadMessagesByStoreErrorKind) {
    struct Case {
        const char* name;
        std::optional<CredentialStoreError> username_error;
        bool password_stored;
        std::string expected;
    } cases[] = {
        {"nothing stored", std::nullopt, false,
         "config error: Failed to load credentials: No matching entry found in secure storage — No credentials "
         "saved. Open Settings and enter your broker username/password."},
        {"no backend", CredentialStoreError{Kind::NoStorageAccess, "no bus"}, true,
         "config error: Failed to load credentials: no bus — No keyring backend available. Ensure "
         "gnome-keyring-daemon is running"},
        {"other", CredentialStoreError{Kind::Other, "locked"}, true,
         "config error: Failed to load credentials: locked — Check that your OS keyring service is running."},
    };
    // Each case gets a fresh store, so an error planted for one cannot reach the next. The kind of
    // the username error picks the advice after the dash; the store's own text stands before it.
    for (const Case& c : cases) {
        MemoryCredentialStore store;
        if (c.username_error) store.fail["username"] = *c.username_error;
        if (c.password_stored) store.entries[{"kestrel", "password"}] = "pw";
        auto r = load_credentials(store);
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, which leaves room for further advice after the expected
        // text.
        EXPECT_TRUE(r.error().to_string().starts_with(c.expected)) << c.name << ": " << r.error().to_string();
    }
}

// Once the username has been read, a missing password gets a message of its own, with no advice
// appended.
TEST(Credentials, OnlyUsernameStoredFailsOnPassword) {
    MemoryCredentialStore store;
    store.entries[{"kestrel", "username"}] = "alice";
    auto r = load_credentials(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "config error: Failed to load password from keyring: No matching entry found in secure storage");
}

// Stopping at the failed username keeps the stored pair consistent; going on would join the new
// password to the old username.
TEST(Credentials, FailedUsernameWriteLeavesPasswordAlone) {
    MemoryCredentialStore store;
    store.entries[{"kestrel", "password"}] = "old";
    store.fail["username"] = {Kind::Other, "denied"};
    auto r = save_credentials(store, "bob", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config error: Failed to save username to keyring: denied");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    EXPECT_EQ((store.entries[{"kestrel", "password"}]), "old");
}

// The real Secret Service; runs under scripts/with-keyring (see tests registered by CMake).
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a developer's own keyring is not
        // written to.
        if (!std::getenv("KESTREL_KEYRING_TEST")) GTEST_SKIP() << "needs scripts/with-keyring";
    }
    SecretServiceStore store;
};

TEST_F(SecretService, RoundTripAndVisibleToSecretTool) {
    EXPECT_FALSE(load_credentials(store)) << "a fresh keyring holds nothing";
    ASSERT_TRUE(save_credentials(store, "alice", "pässword with spaces"));
    auto r = load_credentials(store);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (Credentials{"alice", "pässword with spaces"}));

    // A separate program looks the entry up by its attributes, which shows that the service and
    // account names are stored as other tools expect them.
    FILE* p = popen("secret-tool lookup service kestrel account password", "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    // Comparing exactly the n bytes read also shows that nothing, not even a line feed, was added
    // to the secret.
    EXPECT_EQ(std::string(buf, n), "pässword with spaces");

    // Empty strings count as stored values: loading succeeds and does not report a missing entry.
    ASSERT_TRUE(save_credentials(store, "", ""));
    EXPECT_EQ(*load_credentials(store), (Credentials{"", ""}));
}

TEST(SecretServiceWithoutBus, IsNoStorageAccess) {
    if (std::getenv("KESTREL_KEYRING_TEST")) GTEST_SKIP() << "a bus is present here";
    // No session bus and no display: libsecret cannot reach any Secret Service.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrel-bus", 1);
    unsetenv("DISPLAY");
    SecretServiceStore store;
    auto r = store.read("kestrel", "username");
    ASSERT_FALSE(r);
    // The kind matters more than the text here, since load_credentials chooses its keyring advice
    // by it.
    EXPECT_EQ(r.error().kind, Kind::NoStorageAccess) << r.error().text;
}

}  // namespace
