#include "web/updater.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

std::string b64(std::string const& raw)
{
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A minisign key pair and signer, built with OpenSSL, in the files' own text forms.
struct Signer {
    EVP_PKEY* key { nullptr };
    std::string key_id { "\x01\x02\x03\x04\x05\x06\x07\x08", 8 };

    Signer()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key); }

    std::string sign_raw(std::string const& message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        size_t size = 64;
        std::string sig(64, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
            reinterpret_cast<unsigned char const*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }

    std::string public_key_text() const
    {
        std::string raw(32, '\0');
        size_t size = 32;
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
        return b64("untrusted comment: minisign public key 0807060504030201\n" + b64("Ed" + key_id + raw) + "\n");
    }

    std::string signature_text(std::string const& data, bool prehashed = true, std::string trusted = "file:x") const
    {
        std::string message = data;
        if (prehashed) {
            unsigned char digest[64];
            unsigned int n = 0;
            EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<char*>(digest), n);
        }
        auto sig = sign_raw(message);
        auto global = sign_raw(sig + trusted);
        return b64("untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + key_id + sig)
            + "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
    }
};

}

TEST(Updater, SignaturesVerifyOnlyForTheirDataKeyAndComment)
{
    Signer signer;
    Signer other;
    std::string data = "the new program file";
    auto key = signer.public_key_text();
    EXPECT_FALSE(minisign_verify(key, signer.signature_text(data), data).is_error());
    EXPECT_FALSE(minisign_verify(key, signer.signature_text(data, false), data).is_error());

    EXPECT_TRUE(minisign_verify(key, signer.signature_text(data), data + "!").is_error());
    EXPECT_TRUE(minisign_verify(other.public_key_text(), signer.signature_text(data), data).is_error());
    // A trusted comment changed after signing breaks the global signature.
    auto sig_file = signer.signature_text(data);
    std::string decoded(sig_file.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
        reinterpret_cast<unsigned char const*>(sig_file.data()), static_cast<int>(sig_file.size()));
    decoded.resize(static_cast<size_t>(n));
    while (!decoded.empty() && decoded.back() == '\0')
        decoded.pop_back();
    auto at = decoded.find("file:x");
    ASSERT_NE(at, std::string::npos);
    decoded.replace(at, 6, "file:y");
    EXPECT_TRUE(minisign_verify(key, b64(decoded), data).is_error());

    EXPECT_EQ(minisign_verify("not base64!", signer.signature_text(data), data).error().sentence(),
        "the update key is not a minisign public key");
    EXPECT_TRUE(minisign_verify(key, "", data).is_error());
}

TEST(Updater, VersionsAndFeeds)
{
    struct Case {
        char const* a;
        char const* b;
        int order;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "0.24.0", "0.24.0", 0 },
             { "0.24.0", "0.24.1", -1 },
             { "0.25", "0.24.9", 1 },
             { "0.24.10", "0.24.9", 1 },
             { "v1.0.0", "1.0.0", 0 },
             { "1.0.0-beta", "1.0.0", -1 },
         })
        EXPECT_EQ(version_compare(c.a, c.b), c.order) << c.a << " " << c.b;

    Json feed = json_parse(R"({"version":"0.25.0","notes":"n","pub_date":"d",
        "platforms":{"linux-x86_64":{"url":"https://x/a.AppImage","signature":"c2ln"}}})")
                    .value();
    auto offer = update_offer_from_feed(feed, "0.24.0");
    ASSERT_FALSE(offer.is_error());
    ASSERT_TRUE(offer.value().has_value());
    EXPECT_EQ(offer.value()->url, "https://x/a.AppImage");
    EXPECT_FALSE(update_offer_from_feed(feed, "0.25.0").value().has_value());
    EXPECT_TRUE(update_offer_from_feed(feed, "0.24.0", "linux-aarch64").is_error());
    EXPECT_TRUE(update_offer_from_feed(Json::array(), "0.24.0").is_error());
}

TEST(UpdateFlow, EachStepNeedsTheOneBefore)
{
    std::vector<std::string> done;
    std::optional<UpdateOffer> feed;
    UpdateFlow flow(UpdateFlow::Steps {
        [&]() -> Result<std::optional<UpdateOffer>> { done.push_back("check"); return feed; },
        [&](UpdateOffer const& offer) -> Result<std::string> { done.push_back("download " + offer.version); return "bytes of " + offer.version; },
        [&](std::string const& verified) -> Result<void> { done.push_back("install " + verified); return {}; },
    });

    EXPECT_EQ(flow.run("updater:download").error().sentence(), "there is no update to download; check for one first");
    EXPECT_EQ(flow.run("updater:install").error().sentence(), "there is no verified update to install");
    EXPECT_EQ(flow.run("updater:check").value(), Json(nullptr)) << "no newer version";
    EXPECT_TRUE(flow.run("updater:download").is_error());

    feed = UpdateOffer { "0.25.0", "notes", "2026-01-02", "https://x/y", "sig" };
    EXPECT_EQ(json_compact(flow.run("updater:check").value()), R"({"version":"0.25.0","notes":"notes","date":"2026-01-02"})");
    EXPECT_TRUE(flow.run("updater:install").is_error()) << "nothing downloaded yet";
    ASSERT_FALSE(flow.run("updater:download").is_error());
    ASSERT_FALSE(flow.run("updater:install").is_error());
    // A new check forgets the verified file.
    ASSERT_FALSE(flow.run("updater:check").is_error());
    EXPECT_TRUE(flow.run("updater:install").is_error());
    ASSERT_FALSE(flow.run("updater:download_and_install").is_error());
    EXPECT_EQ(flow.run("updater:rollback").error().sentence(), "the updater has no operation updater:rollback");

    std::vector<std::string> expected { "check", "check", "download 0.25.0", "install bytes of 0.25.0", "check",
        "download 0.25.0", "install bytes of 0.25.0" };
    EXPECT_EQ(done, expected);
}

TEST(UpdateFlow, AFailedStepKeepsNothing)
{
    UpdateFlow flow(UpdateFlow::Steps {
        []() -> Result<std::optional<UpdateOffer>> { return std::optional<UpdateOffer>(UpdateOffer { "9", "", "", "u", "s" }); },
        [](UpdateOffer const&) -> Result<std::string> { return Error("the update's signature does not verify"); },
        [](std::string const&) -> Result<void> { ADD_FAILURE() << "an unverified file is never installed"; return {}; },
    });
    ASSERT_FALSE(flow.run("updater:check").is_error());
    EXPECT_EQ(flow.run("updater:download_and_install").error().sentence(), "the update's signature does not verify");
    EXPECT_EQ(flow.run("updater:install").error().sentence(), "there is no verified update to install");
}
