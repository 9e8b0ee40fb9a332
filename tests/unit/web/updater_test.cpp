/*
 * Tests the updater from signature check to whole download without touching a real feed. Signer
 * makes minisign keys and signatures in their text forms, and LoopbackFeed serves a feed and
 * program files over HTTPS from a thread of its own. The early tests call the verifier, the
 * version rules and the step order directly, with stub steps that record what ran. The last test
 * joins the parts: a signed feed is checked, its file downloaded and verified, and each kind of
 * bad input must end in its own error sentence.
 */
#include "web/updater.h"

#include "web/app_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

namespace {

// Encodes to base64 without line breaks. EVP_EncodeBlock writes four characters for each three
// bytes begun, plus a closing zero byte, which is why the buffer has one extra place and is cut to
// the returned length. For the 74 bytes of a signature record that is 4 * 25 = 100 characters in a
// buffer of 101.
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
    // Owned by this object: the constructor generates it and the destructor frees it, so a Signer
    // must not be copied.
    EVP_PKEY* key { nullptr };
    // Signers share this id unless a test changes it. It is written into both the public key and
    // the signatures, and the key's comment line shows the same bytes in hex, last byte first.
    std::string key_id { "\x01\x02\x03\x04\x05\x06\x07\x08", 8 };

    Signer()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key); }

    // Returns the bare 64-byte Ed25519 signature. Ed25519 does its own hashing, so no digest is
    // named and the message goes through the one-shot call whole.
    std::string sign_raw(std::string const& message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // Goes in as the room available and comes back as the length written; an Ed25519 signature
        // is always 64 bytes.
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
        // The inner base64 holds "Ed", the 8-byte id and the 32-byte key, 42 bytes in all. The
        // whole two-line text is then encoded once more, so a reader has to decode twice.
        return b64("untrusted comment: minisign public key 0807060504030201\n" + b64("Ed" + key_id + raw) + "\n");
    }

    // Builds a signature text over the data, encoded twice like the key. The prehashed form signs
    // the BLAKE2b-512 digest and is marked "ED"; the other signs the data itself and is marked
    // "Ed", so the mark tells the verifier which message to rebuild.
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
        // The second signature covers the first one followed by the trusted comment, which ties
        // the comment to this very signature.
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
    // The form without prehashing must be accepted as well.
    EXPECT_FALSE(minisign_verify(key, signer.signature_text(data, false), data).is_error());

    EXPECT_TRUE(minisign_verify(key, signer.signature_text(data), data + "!").is_error());
    // Both signers carry the same key id, so it is the signature itself that has to fail here, not
    // a comparison of ids.
    EXPECT_TRUE(minisign_verify(other.public_key_text(), signer.signature_text(data), data).is_error());
    // A trusted comment changed after signing breaks the global signature.
    auto sig_file = signer.signature_text(data);
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the encoded size is
    // large enough.
    std::string decoded(sig_file.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
        reinterpret_cast<unsigned char const*>(sig_file.data()), static_cast<int>(sig_file.size()));
    decoded.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock counts the padding as zero bytes, so a text ending in "==" comes back two
    // bytes too long. The real text ends in a line feed, so the loop stops there.
    while (!decoded.empty() && decoded.back() == '\0')
        decoded.pop_back();
    // Base64 has no colon, so this match can only be in the comment line and not inside either
    // signature.
    auto at = decoded.find("file:x");
    ASSERT_NE(at, std::string::npos);
    decoded.replace(at, 6, "file:y");
    // The file signature is untouched and still fits the data; only the second signature can
    // reveal the change.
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
    // Parts compare as numbers, so 0.24.10 is above 0.24.9, where comparing text would say the
    // reverse. A leading "v" is ignored, and a version with a suffix such as "-beta" comes before
    // the same one without it.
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
    // A feed that is not newer is a normal answer, a value with no offer in it. A platform the
    // feed does not list, or a feed of the wrong shape, is an error instead.
    EXPECT_FALSE(update_offer_from_feed(feed, "0.25.0").value().has_value());
    EXPECT_TRUE(update_offer_from_feed(feed, "0.24.0", "linux-aarch64").is_error());
    EXPECT_TRUE(update_offer_from_feed(Json::array(), "0.24.0").is_error());
}

TEST(UpdateFlow, EachStepNeedsTheOneBefore)
{
    // Each stub step adds its name here when it runs, so a step that is refused leaves no trace.
    std::vector<std::string> done;
    // The check step captures this by reference, so assigning it later changes what the next check
    // finds.
    std::optional<UpdateOffer> feed;
    UpdateFlow flow(UpdateFlow::Steps {
        [&]() -> Result<std::optional<UpdateOffer>> { done.push_back("check"); return feed; },
        [&](UpdateOffer const& offer, UpdateProgress const&) -> Result<std::string> { done.push_back("download " + offer.version); return "bytes of " + offer.version; },
        [&](std::string const& verified) -> Result<void> { done.push_back("install " + verified); return {}; },
    });

    EXPECT_EQ(flow.run("updater:download").error().sentence(), "there is no update to download; check for one first");
    EXPECT_EQ(flow.run("updater:install").error().sentence(), "there is no verified update to install");
    EXPECT_EQ(flow.run("updater:check").value(), Json(nullptr)) << "no newer version";
    // The check ran but found nothing, so there is still no offer to download.
    EXPECT_TRUE(flow.run("updater:download").is_error());

    feed = UpdateOffer { "0.25.0", "notes", "2026-01-02", "https://x/y", "sig" };
    // The answer carries the version, notes and date but leaves out the address and the signature.
    EXPECT_EQ(json_compact(flow.run("updater:check").value()), R"({"version":"0.25.0","notes":"notes","date":"2026-01-02","installer":"package"})");
    EXPECT_TRUE(flow.run("updater:install").is_error()) << "nothing downloaded yet";
    ASSERT_FALSE(flow.run("updater:download").is_error());
    ASSERT_FALSE(flow.run("updater:install").is_error());
    // A new check forgets the verified file.
    ASSERT_FALSE(flow.run("updater:check").is_error());
    EXPECT_TRUE(flow.run("updater:install").is_error());
    // The offer from the last check is still held although the verified file is gone, so this can
    // download again without another check.
    ASSERT_FALSE(flow.run("updater:download_and_install").is_error());
    EXPECT_EQ(flow.run("updater:rollback").error().sentence(), "the updater has no operation updater:rollback");

    // Seven entries for the runs that reached a step: the empty check, the check with an offer,
    // its download and install, the check that drops the file, then the combined download and
    // install. The refused runs and the unknown operation add nothing.
    std::vector<std::string> expected { "check", "check", "download 0.25.0", "install bytes of 0.25.0", "check",
        "download 0.25.0", "install bytes of 0.25.0" };
    EXPECT_EQ(done, expected);
}

TEST(UpdateFlow, AFailedStepKeepsNothing)
{
    UpdateFlow flow(UpdateFlow::Steps {
        []() -> Result<std::optional<UpdateOffer>> { return std::optional<UpdateOffer>(UpdateOffer { "9", "", "", "u", "s" }); },
        [](UpdateOffer const&, UpdateProgress const&) -> Result<std::string> { return Error("the update's signature does not verify"); },
        [](std::string const&) -> Result<void> { ADD_FAILURE() << "an unverified file is never installed"; return {}; },
    });
    ASSERT_FALSE(flow.run("updater:check").is_error());
    EXPECT_EQ(flow.run("updater:download_and_install").error().sentence(), "the update's signature does not verify");
    // The download's error ended the combined run before the install step, and no bytes were kept
    // for a later install to pick up.
    EXPECT_EQ(flow.run("updater:install").error().sentence(), "there is no verified update to install");
}

namespace {

// An HTTPS server on loopback with a certificate made for the test: it answers each path from
// a table, with a length, and 404 for anything else.
class LoopbackFeed {
public:
    // The server thread looks paths up here without a lock, so change the table only between
    // requests.
    std::map<std::string, std::string> files;

    LoopbackFeed()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // X.509 counts versions from zero, so 2 means version 3, the one that allows the
        // extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, counted from the moment of the run, so
        // the certificate does not go stale in the sources.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name and the certificate's own key signs it, so the one
        // file can serve as the client's root.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // The client connects to an IP address, so the address must stand in the alternative names
        // as an IP entry; the common name does not serve for that. CA:TRUE marks the certificate
        // as one that may act as a root.
        for (auto [nid, value] : { std::pair { NID_subject_alt_name, "IP:127.0.0.1" }, std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes after the last extension, because the signature covers the names, dates,
        // key and extensions as they are at this moment.
        X509_sign(cert, key, EVP_sha256());
        // The process id keeps test programs running at the same time from overwriting each
        // other's file.
        ca_file = std::filesystem::temp_directory_path() / ("bt-feed-ca-" + std::to_string(::getpid()) + ".pem");
        FILE* f = std::fopen(ca_file.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);

        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname reads it back for
        // url().
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Started last, because serve() uses the TLS context and the listening socket at once.
        server = std::thread([this] { serve(); });
    }

    ~LoopbackFeed()
    {
        // The order matters: the flag is set first, the shutdown wakes a thread waiting in
        // accept4, and the join lets it finish before the socket, context and key it uses are
        // released.
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        server.join();
        ::close(listener);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
        std::filesystem::remove(ca_file);
    }

    std::string url(std::string const& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

    UpdaterConfig config(std::string const& public_key) const
    {
        UpdaterConfig c;
        c.feeds = { url("/latest.json") };
        c.public_key = public_key;
        // Makes the test's own certificate the root to trust; without it the connection is
        // refused, as the end of the last test shows.
        c.ca_file = ca_file.string();
        return c;
    }

    std::filesystem::path ca_file;

private:
    // Takes one connection at a time and answers one request on it. The head says "Connection:
    // close", so a client makes a new connection for the next file.
    void serve()
    {
        while (!stopping) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[4096];
                // The request may come in several reads; an empty line ends its head, and no body
                // is expected.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    request.append(buf, size_t(n));
                }
                // Takes the request to be a GET. In "GET /latest.json HTTP/1.1" the path starts at
                // 4 and the next space is at 16, which gives the 12 characters "/latest.json".
                auto path = request.substr(4, request.find(' ', 4) - 4);
                auto it = files.find(path);
                std::string head = it == files.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n";
                std::string answer = head + "Connection: close\r\n\r\n" + (it == files.end() ? "" : it->second);
                // On a blocking socket with the default mode, SSL_write returns only after the
                // whole answer is written or an error occurs, so no loop is needed even for the
                // large file.
                SSL_write(ssl, answer.data(), int(answer.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    EVP_PKEY* key { nullptr };
    X509* cert { nullptr };
    SSL_CTX* ctx { nullptr };
    int listener { -1 };
    int port { 0 };
    std::atomic<bool> stopping { false };
    std::thread server;
};

// Builds a feed that offers one platform, linux-x86_64, with the given version, address and
// signature.
std::string feed_json(std::string const& version, std::string const& url, std::string const& signature)
{
    return Json { { "version", version }, { "notes", "Faster tides." }, { "pub_date", "2026-12-01" },
        { "platforms", { { "linux-x86_64", { { "url", url }, { "signature", signature } } } } } }
        .dump();
}

}

TEST(UpdaterFeed, ALoopbackFeedSignedWithATestKey)
{
    Signer signer;
    Signer stranger;
    // With an id of its own this signer is told apart before the signature is tried, which gives
    // "signed with another key". The next signer keeps the usual id and so gets as far as the
    // failing signature.
    stranger.key_id = std::string("\x11\x12\x13\x14\x15\x16\x17\x18", 8);
    Signer same_id_other_key; // a key that claims the trusted key's id
    LoopbackFeed feed;
    // A TLS record holds at most 16384 bytes, so this body needs at least 19 of them, and the
    // client has to put it together from many reads.
    std::string program(300000, 'x');
    for (size_t i = 0; i < program.size(); i++)
        program[i] = char('a' + i % 26);
    feed.files["/new.AppImage"] = program;
    feed.files["/tampered.AppImage"] = program + "!";
    auto config = feed.config(signer.public_key_text());

    struct Case {
        char const* name;
        std::string feed;
        char const* current;
        std::string error; // of the download, or of the check when no offer comes
        bool offered;
    };
    Case const cases[] = {
        { "signed file", feed_json("0.25.0", feed.url("/new.AppImage"), signer.signature_text(program)), "0.24.0", "", true },
        { "not newer", feed_json("0.24.0", feed.url("/new.AppImage"), signer.signature_text(program)), "0.24.0", "", false },
        { "file changed after signing", feed_json("0.25.0", feed.url("/tampered.AppImage"), signer.signature_text(program)), "0.24.0",
            "the update's signature does not verify", true },
        { "signed by another key", feed_json("0.25.0", feed.url("/new.AppImage"), stranger.signature_text(program)), "0.24.0",
            "the update was signed with another key", true },
        { "another key with the same id", feed_json("0.25.0", feed.url("/new.AppImage"), same_id_other_key.signature_text(program)), "0.24.0",
            "the update's signature does not verify", true },
        { "file missing", feed_json("0.25.0", feed.url("/gone.AppImage"), signer.signature_text(program)), "0.24.0",
            "the update could not be fetched: the server answered 404", true },
        { "not a feed", "<html>", "0.24.0", "the update feed is not in the expected form", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The feed keeps its address and only its content changes from case to case.
        feed.files["/latest.json"] = c.feed;
        auto offer = update_check_with(config, c.current);
        if (!c.offered) {
            // An empty expected error means that the check itself succeeded and simply had nothing
            // to offer.
            EXPECT_EQ(offer.is_error() ? offer.error().sentence() : "", c.error);
            if (!offer.is_error()) {
                EXPECT_FALSE(offer.value().has_value());
            }
            continue;
        }
        ASSERT_FALSE(offer.is_error()) << offer.error().sentence();
        ASSERT_TRUE(offer.value().has_value());
        EXPECT_EQ(offer.value()->version, "0.25.0");
        std::vector<std::string> events;
        uint64_t got = 0;
        Json started;
        auto bytes = update_download_with(config, *offer.value(), [&](Json const& ev) {
            auto name = ev.value("event", "");
            // Repeats of the same event in a row are folded into one, since the number of Progress
            // events depends on how the data arrives. The order of the kinds is still checked.
            if (events.empty() || events.back() != name)
                events.push_back(name);
            if (name == "Started")
                started = ev["data"];
            // The chunk lengths are added up and must come to the full 300000 bytes.
            if (name == "Progress")
                got += ev["data"].value("chunkLength", uint64_t(0));
        });
        // The bad files fail at the download and not at the check, because the signature can only
        // be tried once the file is there.
        EXPECT_EQ(bytes.is_error() ? bytes.error().sentence() : "", c.error);
        if (c.error.empty()) {
            EXPECT_EQ(bytes.value(), program);
            EXPECT_EQ(events, (std::vector<std::string> { "Started", "Progress", "Finished" }));
            EXPECT_EQ(started.value("contentLength", int64_t(0)), int64_t(program.size()));
            EXPECT_EQ(got, program.size());
        }
    }

    // Without the test's root the feed's certificate is not trusted.
    auto system_roots = config;
    // The rest of the configuration stays the same, so the missing root is the one reason for this
    // check to fail.
    system_roots.ca_file.clear();
    auto refused = update_check_with(system_roots, "0.24.0");
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().sentence().find("could not be fetched"), std::string::npos) << refused.error().sentence();

    // An address that is not HTTPS is never fetched.
    auto plain = config;
    plain.feeds = { "http://127.0.0.1:1/latest.json" };
    // The sentence speaks of HTTPS and not of a failed fetch, which shows that the address is
    // turned down for its scheme before a connection is tried.
    EXPECT_EQ(update_check_with(plain, "0.24.0").error().sentence(), "updates are only fetched over HTTPS");
}
