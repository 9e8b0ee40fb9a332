/*
 * Tests how texts are sealed and opened with a key, and how that key is searched for in a data
 * folder and a keyring. The first tests hand keys straight to seal_with and open_with; the next
 * let ScriptedKeyring play the keyring, giving prepared answers and recording the calls. Later
 * ones run the command secret-tool against a private Secret Service, an absent one, or a shell
 * script put first on PATH. A search goes by the files secret.key and secret.keyring in the data
 * folder, so the order of searches on one folder matters. Tests that call secret_seal or
 * secret_open also share a key held for the whole process.
 */
#include "keyring_fixture.h"
#include "test_env.h"
#include "base/base64.h"
#include "jobs/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Gives every byte the same value, so two calls with one fill yield equal keys and two fills yield
// different ones. Tests rely on this to name a key again instead of keeping it.
SealingKey key_of(unsigned char fill)
{
    SealingKey key;
    key.fill(fill);
    return key;
}

// Undoes the base64 layer but not the sealing, so a test can measure the raw sealed bytes.
std::string sealed_bytes(SealingKey const& key, std::string const& plain)
{
    return base64_decode(seal_with(key, plain).value()).value();
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type and keeps the permission bits, so a private file compares equal to 0600.
unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A keyring played by the test: answers in turn, and records what it was asked.
struct ScriptedKeyring {
    // Matched to calls by position: the first call gets answers[0], whatever its arguments are.
    std::vector<KeyringAnswer> answers;
    // One entry per call: the arguments, then the input text, which is nullopt when the call
    // passed none.
    std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> calls;

    // The returned function holds a pointer to this object, so the ScriptedKeyring must outlive it
    // and stay where it is.
    KeyringRunner runner()
    {
        return [this](std::vector<std::string> const& args, std::optional<std::string> const& input) {
            // Recorded before the answer is picked, so the size is the number of the current call,
            // counted from 1. With three answers, call 3 gets answers[2] and call 4 gets the
            // Failed answer below, yet call 4 is still counted.
            calls.emplace_back(args, input);
            if (calls.size() > answers.size())
                return KeyringAnswer { KeyringAnswer::Kind::Failed, {}, "asked too often" };
            return answers[calls.size() - 1];
        };
    }
};

KeyringAnswer ok(std::string out) { return { KeyringAnswer::Kind::Ok, std::move(out), {} }; }
KeyringAnswer no_item() { return { KeyringAnswer::Kind::NoItem, {}, {} }; }
KeyringAnswer no_keyring() { return { KeyringAnswer::Kind::NoKeyring, {}, "no Secret Service" }; }
KeyringAnswer failed(std::string m) { return { KeyringAnswer::Kind::Failed, {}, std::move(m) }; }

}

TEST(SealedText, RoundTripsAndIsFreshEachTime)
{
    auto key = key_of(7);
    struct Case {
        std::string plain;
    };
    Case const cases[] = { { "" }, { "x" }, { "hunter2 with spaces" }, { "snowman \xe2\x98\x83 and more" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plain);
        auto a = seal_with(key, c.plain).value();
        auto b = seal_with(key, c.plain).value();
        // Sealing adds 31 bytes to the text, and base64 turns each started group of 3 bytes into 4
        // characters. For the empty text that is 4 * (33 / 3) = 44; for the 19 bytes of "hunter2
        // with spaces" it is 4 * (52 / 3) = 68, since the division rounds down.
        EXPECT_EQ(a.size(), 4 * ((31 + c.plain.size() + 2) / 3));
        // The same key and text must still give two different results, otherwise stored secrets
        // would show which of them are equal.
        EXPECT_NE(a, b);
        EXPECT_EQ(open_with(key, {}, a).value(), c.plain);
        EXPECT_EQ(open_with(key, {}, b).value(), c.plain);
        EXPECT_EQ(base64_decode(a).value().substr(0, 3), "bt1");
    }
    EXPECT_EQ(sealed_bytes(key, "").size(), 31u);
}

TEST(SealedText, RefusalsSayWhy)
{
    auto key = key_of(7);
    // The length of this text matters. Its 9 bytes seal to 40, which leaves one byte over in
    // base64 and so ends in two '=' signs. The first case cuts at the first '=', leaving 54
    // characters, which is no multiple of 4. A text that sealed without padding would leave that
    // case nothing to remove.
    auto good = seal_with(key, "the value").value();
    auto bytes = base64_decode(good).value();
    // Changes a single bit in a copy and encodes it again, so the base64 stays valid and the
    // refusal has to come from the decryption, not from the parsing.
    auto flipped = [&](size_t at) {
        auto b = bytes;
        b[at] = static_cast<char>(b[at] ^ 1);
        return base64_encode(b);
    };
    std::string not_text = "bt1" + std::string(12, '\0');
    // A wrong key and altered bytes are expected to give this same sentence.
    std::string const changed = "decrypt: the secret was sealed with another key, or it was changed";
    struct Case {
        std::string name;
        std::string sealed;
        std::string error;
    };
    // The cases follow the order of the checks: base64 form, then the mark and a minimum length,
    // then decryption. An added line break upsets the length, while the blank replaces a character
    // and so is reported by its offset. "bt1abc" has the mark but is too short. The 27 bytes after
    // the mark are one fewer than the 28 that an empty text has there, and already count as
    // changed.
    Case const cases[] = {
        { "padding removed", good.substr(0, good.find('=')), "bad secret: invalid length" },
        { "line break added", good.substr(0, 4) + "\n" + good.substr(4), "bad secret: invalid length" },
        { "blank inside", good.substr(0, 4) + " " + good.substr(5), "bad secret: invalid symbol at offset 4" },
        { "not base64 at all", "@@@@", "bad secret: invalid symbol at offset 0" },
        { "too short", base64_encode("bt1abc"), "decrypt: not a secret this app sealed" },
        { "another mark", base64_encode("xx1" + bytes.substr(3)), "decrypt: not a secret this app sealed" },
        { "mark and 13 bytes", base64_encode("bt1" + std::string(13, 'a')), changed },
        { "mark and 27 bytes", base64_encode("bt1" + std::string(27, 'a')), changed },
        { "nonce changed", flipped(5), changed },
        { "ciphertext changed", flipped(16), changed },
        { "tag changed", flipped(bytes.size() - 1), changed },
        { "another key", good, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // This case is picked by its name, so the name in the table and here must stay the same.
        // The text itself is unaltered; what differs is the key, filled with 8 instead of 7.
        if (c.name == "another key") {
            auto r = open_with(key_of(8), {}, c.sealed);
            ASSERT_TRUE(r.is_error());
            EXPECT_EQ(r.error().sentence(), changed);
            continue;
        }
        auto r = open_with(key, {}, c.sealed);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), c.error);
    }

    // Opened bytes that are not UTF-8 are not handed out as text.
    auto raw = seal_with(key, std::string("\xff\xfe", 2)).value();
    EXPECT_EQ(open_with(key, {}, raw).error().sentence(), "secret is not valid text");
    // Without a key the key's reason is the answer, but only for a text of the right form.
    EXPECT_EQ(open_with(std::nullopt, "no key here", good).error().sentence(), "no key here");
    // Three characters cannot be whole base64, and that is reported ahead of the missing key.
    EXPECT_EQ(open_with(std::nullopt, "no key here", "abc").error().sentence(), "bad secret: invalid length");
}

TEST(SealingKey, HexForms)
{
    std::string hex(64, 'a');
    // One capital digit shows that both cases are read, while key_hex writes small letters:
    // "Fa..." comes back as "fa...".
    hex[0] = 'F';
    struct Case {
        std::string text;
        bool key;
    };
    // A key is 64 hex digits, and blank space around it is ignored. The cases ending in "g" and in
    // a two-byte letter are also 64 bytes long (63 + 1 and 62 + 2), so a check of the length alone
    // would let them through.
    Case const cases[] = {
        { hex, true },
        { "  " + hex + "\n", true },
        { hex.substr(1), false },
        { hex + "a", false },
        { std::string(63, 'a') + "g", false },
        { std::string(62, 'a') + "\xc3\xa9", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto key = key_hex_parse(c.text);
        ASSERT_EQ(key.has_value(), c.key);
        if (key) {
            EXPECT_EQ(key_hex(*key), "fa" + std::string(62, 'a'));
        }
    }
}

// Runs the search on a fresh folder per case: the key file first, then the keyring, then a new key
// stored in the keyring, and a new key file last.
TEST(SealingKey, SearchOrderWithAScriptedKeyring)
{
    auto key = key_of(0x5a);
    auto hex = key_hex(key);
    struct Case {
        std::string name;
        std::optional<std::string> key_file;     // content of secret.key, if any
        std::vector<KeyringAnswer> answers;
        std::string place;                       // empty: an error is expected
        std::string error;                       // with "{}" for the key file's path
        // The exact number of keyring calls. Zero for the key file cases shows that the keyring is
        // not asked when a key file exists, even when that file holds no key.
        size_t calls;
        bool file_after;
    };
    std::string const failed_text = "The keyring did not answer (Cannot unlock); job secrets cannot be opened until it does.";
    // A new key takes three calls: look up, store, look up again. The key file is the way out when
    // there is no keyring, when storing fails or when the read-back finds nothing. A failed first
    // lookup is different: the keyring may hold a key, and a new one beside it could not open what
    // the old one sealed. A bad key file or item is likewise an error and not replaced.
    Case const cases[] = {
        { "key file with a line break", hex + "\n", {}, KEY_FILE_PLACE, "", 0, true },
        { "key file that is no key", "not a key", {}, "", "{} does not hold a key", 0, true },
        { "keyring item", std::nullopt, { ok(hex + "\n") }, KEYRING_PLACE, "", 1, false },
        { "keyring item that is no key", std::nullopt, { ok("garbage") }, "",
            "The keyring's item for Brambletide job secrets does not hold a key; job secrets cannot be opened until it is removed or repaired.",
            1, false },
        { "no item: stored and read back", std::nullopt, { no_item(), ok(""), ok("") }, KEYRING_PLACE, "", 3, false },
        { "failing keyring never falls back", std::nullopt, { failed("Cannot unlock") }, "", failed_text, 1, false },
        { "store fails: key file made", std::nullopt, { no_item(), failed("No such object path '/org/freedesktop/secrets/collection/login'") },
            KEY_FILE_PLACE, "", 2, true },
        { "read-back finds nothing: key file made", std::nullopt, { no_item(), ok(""), no_item() }, KEY_FILE_PLACE, "", 3, true },
        { "no keyring: key file made", std::nullopt, { no_keyring() }, KEY_FILE_PLACE, "", 1, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        auto file = data.path() / "secret.key";
        if (c.key_file)
            write_text(file, *c.key_file);
        ScriptedKeyring keyring { c.answers, {} };
        // The store case reads back exactly what was stored.
        auto runner = keyring.runner();
        std::string stored;
        // The new key is made inside the search, so the script cannot know it beforehand. This
        // wrapper remembers the input of the store call and puts it into an Ok answer that has no
        // output. In the three-call case, call 2 sets stored to the hex key and call 3 returns it
        // as the read-back. An answer of NoItem passes through unchanged.
        KeyringRunner wrapped = [&](std::vector<std::string> const& args, std::optional<std::string> const& input) {
            auto answer = runner(args, input);
            if (input)
                stored = *input;
            if (answer.kind == KeyringAnswer::Kind::Ok && answer.out.empty())
                answer.out = stored;
            return answer;
        };
        auto found = sealing_key_find(data.path(), wrapped);
        if (c.place.empty()) {
            ASSERT_TRUE(found.is_error());
            auto expected = c.error;
            // The folder's path is known only at run time, so the table holds "{}" in its place.
            if (auto at = expected.find("{}"); at != std::string::npos)
                expected.replace(at, 2, file.string());
            EXPECT_EQ(found.error().sentence(), expected);
        } else {
            ASSERT_FALSE(found.is_error()) << found.error().sentence();
            EXPECT_EQ(found.value().place, c.place);
        }
        EXPECT_EQ(keyring.calls.size(), c.calls);
        EXPECT_EQ(fs::exists(file), c.file_after);
        if (c.name == "no item: stored and read back") {
            // Call 0 is the lookup, so the store is calls[1]. The key is absent from the arguments
            // and travels as input, which keeps it out of the process list.
            EXPECT_EQ(keyring.calls[1].first,
                (std::vector<std::string> { "store", "--label=Brambletide job secrets", "service", "Brambletide", "account", "job-secrets" }));
            EXPECT_EQ(key_hex(found.value().key), *keyring.calls[1].second);
        }
        if (c.name == "no keyring: key file made") {
            auto text = read_text(file);
            // Exactly the 64 digits, with no line break at the end, although one is accepted when
            // reading.
            EXPECT_EQ(text.size(), 64u);
            EXPECT_EQ(text, key_hex(found.value().key));
            EXPECT_EQ(mode_of(file), 0600u);
        }
        if (c.name == "keyring item") {
            EXPECT_EQ(found.value().key, key);
        }
    }
}

// Once the install's key is noted as kept in the keyring, a lookup that finds nothing means
// locked or lost, and only a keyring that lists no such item has lost it.
TEST(SealingKey, AKeyringThatHeldTheKeyIsNeverGivenANewOneWhileItMayBeLocked)
{
    auto hex = key_hex(key_of(0x21));
    struct Case {
        std::string name;
        std::vector<KeyringAnswer> answers;
        bool found;
        std::optional<std::string> said; // the error, or the notice beside a found key
    };
    // The second answer is for a search that lists items. A listed item means the keyring is
    // locked, and a failed listing is treated the same way. An empty listing means the item is
    // gone, so a new key is stored and read back: four calls in all. If that store fails, the
    // search reports the keyring as locked and makes no key file, unlike in a folder without the
    // note.
    Case const cases[] = {
        { "locked: the item is listed", { no_item(), ok("[/1]\nlabel = \nschema = org.freedesktop.Secret.Generic\n") }, false,
            KEYRING_LOCKED_SENTENCE },
        { "the listing fails", { no_item(), failed("Cannot unlock") }, false, KEYRING_LOCKED_SENTENCE },
        { "gone: a new key with a notice", { no_item(), ok(""), ok(""), ok(hex) }, true, KEYRING_ITEM_GONE_SENTENCE },
        { "gone, but no new key can be kept", { no_item(), ok(""), failed("Cannot create an item in a locked collection") }, false,
            KEYRING_LOCKED_SENTENCE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        // This file is the note that the key is kept in the keyring. Without it, an answer of
        // NoItem leads straight to storing a new key, as in the previous test.
        write_text(data.path() / "secret.keyring", "kept in the keyring\n");
        ScriptedKeyring keyring { c.answers, {} };
        auto found = sealing_key_find(data.path(), keyring.runner());
        // Every prepared answer must be used and no further call made, so the lengths of the lists
        // above are part of the expectation.
        EXPECT_EQ(keyring.calls.size(), c.answers.size());
        EXPECT_FALSE(fs::exists(data.path() / "secret.key"));
        if (!c.found) {
            ASSERT_TRUE(found.is_error());
            EXPECT_EQ(found.error().sentence(), *c.said);
            continue;
        }
        ASSERT_FALSE(found.is_error()) << found.error().sentence();
        EXPECT_EQ(found.value().place, KEYRING_PLACE);
        // The read-back answers with a fixed key, not the one just stored, so the place and the
        // notice are compared here and the key is not.
        EXPECT_EQ(found.value().notice, c.said);
        EXPECT_EQ(keyring.calls[1].first,
            (std::vector<std::string> { "search", "--all", "service", "Brambletide", "account", "job-secrets" }));
    }
}

TEST(SealingKey, KeyFileIsNeverReadThroughALinkNorLeftReadable)
{
    auto hex = key_hex(key_of(1));
    ScriptedKeyring none { { no_keyring() }, {} };

    TempDir linked;
    // The target holds a valid key, so the refusal can only come from the link and not from the
    // content.
    write_text(linked.path() / "elsewhere", hex);
    fs::create_symlink(linked.path() / "elsewhere", linked.path() / "secret.key");
    auto through_link = sealing_key_find(linked.path(), none.runner());
    ASSERT_TRUE(through_link.is_error());
    EXPECT_NE(through_link.error().sentence().find("symbolic link"), std::string::npos);
    // The refusal comes before the keyring is asked, so a link is not treated like a missing key
    // file.
    EXPECT_TRUE(none.calls.empty());

    TempDir wide;
    write_text(wide.path() / "secret.key", hex);
    fs::permissions(wide.path() / "secret.key", static_cast<fs::perms>(0644));
    auto found = sealing_key_find(wide.path(), none.runner());
    ASSERT_FALSE(found.is_error());
    EXPECT_EQ(found.value().key, key_of(1));
    // The key from a file that others could read is still used, but the search narrows the file's
    // mode from 0644 to 0600.
    EXPECT_EQ(mode_of(wide.path() / "secret.key"), 0600u);

    // A folder of that name is passed over; without a keyring the key file cannot be made.
    TempDir folder;
    fs::create_directory(folder.path() / "secret.key");
    ScriptedKeyring absent { { no_keyring() }, {} };
    auto blocked = sealing_key_find(folder.path(), absent.runner());
    ASSERT_TRUE(blocked.is_error());
    // The one call shows that the folder did not stop the search: it went on to the keyring, and
    // failed when the key file could not be made under a name already taken.
    EXPECT_EQ(absent.calls.size(), 1u);
    EXPECT_NE(blocked.error().sentence().find((folder.path() / "secret.key").string()), std::string::npos);
}

TEST(SealingKey, RealKeyringKeepsOneKeyAcrossStarts)
{
    PrivateKeyring keyring(WithKeyring::Yes);
    // Checked first, so that a service that did not start is reported as such and not as a failed
    // search.
    ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
    TempDir data;
    auto first = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    EXPECT_EQ(first.value().place, KEYRING_PLACE);
    EXPECT_FALSE(fs::exists(data.path() / "secret.key"));

    auto again = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(again.is_error());
    // The second search stands for the next start of the program. A different key here would leave
    // earlier secrets unopenable.
    EXPECT_EQ(again.value().key, first.value().key);
    auto looked = secret_tool_run({ "lookup", "service", "Brambletide", "account", "job-secrets" }, std::nullopt);
    EXPECT_EQ(looked.kind, KeyringAnswer::Kind::Ok);
    EXPECT_EQ(trim(looked.out), key_hex(first.value().key));

    // An item that holds something else is reported, never replaced.
    auto replaced = secret_tool_run({ "store", "--label=x", "service", "Brambletide", "account", "job-secrets" }, std::string("junk"));
    // The same attributes as the program's own item, so this store overwrites the key with text
    // that is no key.
    ASSERT_EQ(replaced.kind, KeyringAnswer::Kind::Ok);
    auto refused = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().sentence().find("does not hold a key"), std::string::npos);
    // Looks the item up once more after the refused search, to show that the search left it as it
    // was.
    EXPECT_EQ(trim(secret_tool_run({ "lookup", "service", "Brambletide", "account", "job-secrets" }, std::nullopt).out), "junk");
}

TEST(SealingKey, NoKeyringOnTheBusMeansAKeyFile)
{
    PrivateKeyring bus(WithKeyring::No);
    // The bus runs but nothing on it offers the Secret Service, so the bus alone is asked about.
    ASSERT_TRUE(bus.bus_up());
    EXPECT_EQ(secret_tool_run({ "lookup", "service", "Brambletide", "account", "job-secrets" }, std::nullopt).kind,
        KeyringAnswer::Kind::NoKeyring);
    TempDir data;
    auto found = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(found.is_error()) << found.error().sentence();
    EXPECT_EQ(found.value().place, KEY_FILE_PLACE);
    EXPECT_EQ(read_text(data.path() / "secret.key"), key_hex(found.value().key));
    EXPECT_EQ(mode_of(data.path() / "secret.key"), 0600u);
}

// No session bus at all: secret-tool says so in the person's language, and a keyring that is
// not there reads as not there in every language.
TEST(SealingKey, NoSessionBusMeansNoKeyringInEveryLanguage)
{
    TempDir gone;
    // Nothing listens at this path, as the folder is new and empty, so the connection itself
    // fails.
    std::string address = "unix:path=" + (gone.path() / "bus").string();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    // LC_ALL outranks LANG, so a value from outside would hide the language that each case sets.
    ScopedEnv all("LC_ALL", nullptr);
    struct Case { char const* lang; char const* language; };
    static Case const cases[] = { { "C", nullptr }, { "en_US.UTF-8", nullptr }, { "de_DE.UTF-8", "de" }, { "fr_FR.UTF-8", "fr" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lang);
        ScopedEnv lang("LANG", c.lang);
        // GNU gettext prefers LANGUAGE to LANG when it picks translations, so both have to agree
        // for a translated message to appear.
        ScopedEnv language("LANGUAGE", c.language);
        auto answer = secret_tool_run({ "lookup", "service", "Brambletide", "account", "job-secrets" }, std::nullopt);
        EXPECT_EQ(answer.kind, KeyringAnswer::Kind::NoKeyring) << answer.message;
    }
}

// The one test of the process-wide key: a keyring failure is answered and not kept, so the
// next seal after the keyring recovers works, and what is sealed opens again.
TEST(SealingKey, ProcessKeyIsNotStuckOnAFailure)
{
    TempDir data;
    TempDir bin;
    // Fails in the same way for every command, so the very first lookup already ends the search
    // with this message.
    write_text(bin.path() / "secret-tool", "#!/bin/sh\necho 'Cannot create an item in a locked collection' >&2\nexit 1\n");
    fs::permissions(bin.path() / "secret-tool", fs::perms::owner_all);
    // The process-wide search takes no folder as an argument and gets it from this variable, so it
    // is set before the first secret_seal. That call is expected to fail, which counts on no
    // earlier test in the same process having found a key.
    ScopedEnv data_env("BRAMBLETIDE_DATA_DIR", data.path().c_str());
    {
        // The script's folder comes first, so its secret-tool wins; the rest of PATH stays for the
        // other programs.
        std::string path = bin.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
        // Ends with this block, so the calls further down find the installed secret-tool again.
        ScopedEnv path_env("PATH", path.c_str());
        auto r = secret_seal("x");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(),
            "The keyring did not answer (Cannot create an item in a locked collection); job secrets cannot be opened until it does.");
        // Asking for the place gives the same error as sealing did, not an empty place.
        EXPECT_EQ(sealing_key_place().error().sentence(), r.error().sentence());
    }
    PrivateKeyring keyring(WithKeyring::Yes);
    ASSERT_TRUE(keyring.ready());
    auto sealed = secret_seal("token-123");
    ASSERT_FALSE(sealed.is_error()) << sealed.error().sentence();
    EXPECT_EQ(secret_open(sealed.value()).value(), "token-123");
    EXPECT_EQ(sealing_key_place().value(), KEYRING_PLACE);
    EXPECT_FALSE(fs::exists(data.path() / "secret.key"));
}

// Starts of the program as the person lives them: with the keyring, without it, with it again.
TEST(SealingKey, NoSealedSecretIsLostWhileTheKeyringIsAway)
{
    TempDir home; // where the keyring keeps its items across its restarts
    TempDir data;
    std::string sealed;
    {
        PrivateKeyring keyring(WithKeyring::Yes, home.path());
        ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
        auto found = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_FALSE(found.is_error()) << found.error().sentence();
        EXPECT_EQ(found.value().place, KEYRING_PLACE);
        sealed = seal_with(found.value().key, "token-123").value();
    }
    {
        PrivateKeyring away(WithKeyring::No);
        ASSERT_TRUE(away.bus_up());
        // NoKeyringOnTheBusMeansAKeyFile gets a new key file from the same kind of bus. The
        // difference is the data folder, which an earlier start with the keyring has used. A new
        // key here would split the secrets between two keys.
        auto found = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_TRUE(found.is_error());
        EXPECT_EQ(found.error().sentence(), KEYRING_AWAY_SENTENCE);
        EXPECT_FALSE(fs::exists(data.path() / "secret.key"));
    }
    {
        PrivateKeyring back(WithKeyring::Yes, home.path());
        ASSERT_TRUE(back.ready());
        auto found = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_FALSE(found.is_error()) << found.error().sentence();
        EXPECT_EQ(found.value().place, KEYRING_PLACE);
        // The sealed text was made two starts ago, so opening it proves that the item survived in
        // home and that no new key took its place.
        EXPECT_EQ(open_with(found.value().key, {}, sealed).value(), "token-123");
    }
}

// The keyring locked while the program runs, and a start with the keyring still locked: no
// new key is made anywhere, and once it is unlocked every sealed text opens.
TEST(SealingKey, ALockedKeyringKeepsItsKey)
{
    TempDir home;
    TempDir data;
    std::string sealed;
    SealingKey key {};
    {
        PrivateKeyring keyring(WithKeyring::Yes, home.path());
        ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
        auto found = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_FALSE(found.is_error()) << found.error().sentence();
        // Kept outside the blocks, to be compared with the key found by the last start.
        key = found.value().key;
        sealed = seal_with(key, "token-123").value();
        ASSERT_TRUE(keyring.lock());
        // The service still answers, but a lookup in a locked keyring finds nothing. The search
        // must not take that for an item that was never stored.
        auto locked = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_TRUE(locked.is_error());
        EXPECT_EQ(locked.error().sentence(), KEYRING_LOCKED_SENTENCE);
    }
    {
        PrivateKeyring keyring(WithKeyring::Locked, home.path());
        ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
        auto locked = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_TRUE(locked.is_error());
        EXPECT_EQ(locked.error().sentence(), KEYRING_LOCKED_SENTENCE);
        EXPECT_FALSE(fs::exists(data.path() / "secret.key"));
    }
    {
        PrivateKeyring keyring(WithKeyring::Yes, home.path());
        ASSERT_TRUE(keyring.ready());
        auto found = sealing_key_find(data.path(), secret_tool_run);
        ASSERT_FALSE(found.is_error()) << found.error().sentence();
        EXPECT_EQ(found.value().key, key);
        // No notice, because the item was locked and not lost; a notice would mean that a new key
        // had been made.
        EXPECT_FALSE(found.value().notice.has_value());
        EXPECT_EQ(open_with(found.value().key, {}, sealed).value(), "token-123");
        EXPECT_FALSE(fs::exists(data.path() / "secret.key"));
    }
}

// A keyring that does not answer: the caller waits for it a few seconds only, the next
// caller not at all, and the search that went on fills the key once the keyring answers.
TEST(SealingKey, AKeyringThatHangsIsWaitedForBriefly)
{
    TempDir data;
    TempDir bin;
    auto hex = key_hex(key_of(0x66));
    auto answer = bin.path() / "answer";
    // The script waits until the file "answer" exists, which lets the test decide when the keyring
    // wakes up. After that a lookup prints the key and any other command fails, so a search that
    // tried to store a new key would not succeed.
    write_text(bin.path() / "secret-tool",
        "#!/bin/sh\nwhile [ ! -e '" + answer.string() + "' ]; do sleep 0.05; done\n"
        "[ \"$1\" = lookup ] && { echo " + hex + "; exit 0; }\nexit 1\n");
    fs::permissions(bin.path() / "secret-tool", fs::perms::owner_all);
    ScopedEnv data_env("BRAMBLETIDE_DATA_DIR", data.path().c_str());
    std::string path = bin.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    // Stays in force to the end of the test, because the search goes on after the first caller has
    // given up.
    ScopedEnv path_env("PATH", path.c_str());
    std::string const slow = "The keyring did not answer (secret-tool: no answer within 5 seconds); job secrets cannot be opened until it does.";

    auto began = std::chrono::steady_clock::now();
    auto first = secret_seal("x");
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(first.is_error());
    EXPECT_EQ(first.error().sentence(), slow);
    // The wait is 5 seconds, and the 2 on top allow for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(7));

    began = std::chrono::steady_clock::now();
    // Sealed with the very key that the keyring will give later, so this error is about the
    // missing key and not about a wrong one.
    auto second = secret_open(seal_with(key_of(0x66), "y").value());
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().sentence(), slow);
    // Well below 5 seconds, so the second caller cannot have waited the full time over again.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

    // Releases the script, which looks at the file's existence and not at its content.
    write_text(answer, "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Result<std::string> sealed = Error("not yet");
    // The assignment inside the condition keeps the last result, so after the deadline the
    // assertion below can print the last error.
    while (std::chrono::steady_clock::now() < deadline && (sealed = secret_seal("token-9")).is_error())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(sealed.is_error()) << sealed.error().sentence();
    // Opens with the key the script printed, which shows that the key came from the keyring and
    // was not newly made.
    EXPECT_EQ(open_with(key_of(0x66), {}, sealed.value()).value(), "token-9");
    EXPECT_EQ(sealing_key_place().value(), KEYRING_PLACE);
}

// A key file made while the keyring was away (as earlier versions did) hides the keyring's key:
// texts sealed with either key still open.
TEST(SealingKey, TextsOfBothKeysOpenWhenAKeyFileHidesTheKeyring)
{
    PrivateKeyring keyring(WithKeyring::Yes);
    ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
    TempDir data;
    auto in_keyring = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(in_keyring.is_error()) << in_keyring.error().sentence();
    auto by_keyring = seal_with(in_keyring.value().key, "sealed with the keyring's key").value();
    write_text(data.path() / "secret.key", key_hex(key_of(0x33)));
    fs::permissions(data.path() / "secret.key", static_cast<fs::perms>(0600));
    auto by_file = seal_with(key_of(0x33), "sealed with the key file").value();

    // The key file wins although the keyring still holds a key, which is what hides the keyring's
    // key.
    auto found = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(found.is_error());
    EXPECT_EQ(found.value().place, KEY_FILE_PLACE);
    int asked = 0;
    // Passed as a function so that the second key is fetched on demand. The counter shows whether
    // that happened.
    auto other = [&] {
        ++asked;
        return sealing_key_other(data.path(), found.value(), secret_tool_run);
    };
    struct Case {
        std::string sealed;
        std::string plain;
        int asked;
    };
    // A text of the key file's key opens without a question to the keyring (0); a text of the
    // keyring's key fails with the first key and costs one fetch (1).
    Case const cases[] = {
        { by_file, "sealed with the key file", 0 },
        { by_keyring, "sealed with the keyring's key", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plain);
        asked = 0;
        auto opened = open_with_either(found.value().key, other, c.sealed);
        ASSERT_FALSE(opened.is_error()) << opened.error().sentence();
        EXPECT_EQ(opened.value(), c.plain);
        EXPECT_EQ(asked, c.asked);
    }
    // A text neither key sealed still says so.
    auto foreign = seal_with(key_of(0x44), "x").value();
    EXPECT_EQ(open_with_either(found.value().key, other, foreign).error().sentence(),
        "decrypt: the secret was sealed with another key, or it was changed");

    // Seen from the keyring's side, the other key is the key file.
    auto from_keyring = sealing_key_other(data.path(), in_keyring.value(), secret_tool_run);
    ASSERT_TRUE(from_keyring.has_value());
    EXPECT_EQ(*from_keyring, key_of(0x33));
}

// A fresh desktop's keyring answers but has no login keyring to keep an item in.
TEST(SealingKey, AKeyringThatCannotStoreLeavesTheKeyToTheKeyFile)
{
    PrivateKeyring keyring(WithKeyring::WithoutLogin);
    ASSERT_TRUE(keyring.ready()) << "the private Secret Service did not come up";
    TempDir data;
    auto found = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(found.is_error()) << found.error().sentence();
    EXPECT_EQ(found.value().place, KEY_FILE_PLACE);
    EXPECT_EQ(read_text(data.path() / "secret.key"), key_hex(found.value().key));
    // The note must not remain when storing failed. With it, a later lookup that finds nothing
    // would be read as a locked or lost key.
    EXPECT_FALSE(fs::exists(data.path() / "secret.keyring"));
    auto again = sealing_key_find(data.path(), secret_tool_run);
    ASSERT_FALSE(again.is_error());
    // The second search reads the key file, so the failed store is not tried again with yet
    // another key.
    EXPECT_EQ(again.value().key, found.value().key);
}
