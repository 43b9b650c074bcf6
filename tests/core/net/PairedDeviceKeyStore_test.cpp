/*
 * Tests a store that maps device ids to public keys: what it accepts, how it normalizes ids, how
 * it persists and where it stops growing. A second store opened on the same temporary folder plays
 * the part of a restart. The last check enters through the push dispatcher, showing that a token
 * registration carrying a key ends up in the store.
 */
#include "core/net/E2EERelayCrypto.hpp"
#include "core/net/PairedDeviceKeyStore.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "platform/Crypto.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using namespace zerva::testing;

namespace {
std::string freshKey() {
    return E2EERelayCrypto::publicKeyBase64(E2EERelayCrypto::generatePrivateKeyBase64());
}
} // namespace

TEST(PairedDeviceKeyStore, KeepsValidKeysInAPrivateFileAcrossRestarts) {
    TempDir dir;
    const std::string key = freshKey();
    {
        PairedDeviceKeyStore store(dir.path());
        // The id is trimmed and matched without regard to case, and the key loses its newline.
        EXPECT_TRUE(store.record(" Phone-A ", key + "\n").ok());
        EXPECT_FALSE(store.record("phone-b", "not base64!").ok());
        // Well-formed base64, but it decodes to just 5 bytes, so the decoded length matters too.
        EXPECT_FALSE(store.record("phone-c", Crypto::base64Encode("short")).ok());
        EXPECT_FALSE(store.record("  ", key).ok());
        EXPECT_EQ(store.publicKey("PHONE-A"), key);
        EXPECT_FALSE(store.publicKey("phone-b"));
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / PairedDeviceKeyStore::kFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    PairedDeviceKeyStore reloaded(dir.path());
    EXPECT_EQ(reloaded.publicKey("phone-a"), key);

    // An unparsable file counts as an empty store, and the next accepted record replaces it with a
    // readable one.
    writeText(dir.path() / PairedDeviceKeyStore::kFileName, "{damaged");
    PairedDeviceKeyStore damaged(dir.path());
    EXPECT_FALSE(damaged.publicKey("phone-a"));
    EXPECT_TRUE(damaged.record("phone-d", key).ok());
    EXPECT_EQ(PairedDeviceKeyStore(dir.path()).publicKey("phone-d"), key);
}

TEST(PairedDeviceKeyStore, BoundedAndFedOnlyByRegistrations) {
    TempDir dir;
    auto store = std::make_shared<PairedDeviceKeyStore>(dir.path());
    for (size_t i = 0; i < PairedDeviceKeyStore::kMaxDevices; ++i)
        ASSERT_TRUE(store->record("d" + std::to_string(i), freshKey()).ok());
    EXPECT_FALSE(store->record("one-too-many", freshKey()).ok());
    EXPECT_TRUE(store->record("d0", freshKey()).ok()); // a known device may change its key

    TempDir other;
    auto keys = std::make_shared<PairedDeviceKeyStore>(other.path());
    ZeroKnowledgePushDispatcher dispatcher(nullptr);
    dispatcher.setPairedDeviceKeyStore(keys);
    const std::string key = freshKey();
    dispatcher.registerPairedDevicePushToken("Phone-X", "iOS", "apns", "", false, key, false);
    EXPECT_EQ(keys->publicKey("phone-x"), key);
}
