/*
 * Checks the model entry store, the rules for saving entries, address handling, the environment
 * built for Claude Code, the parsing of its results, and the requests sent to model providers.
 * Most tests are tables of inputs and exact expected sentences, where an empty sentence stands for
 * success. Store tests write or save models.json in a temporary directory and read it back, so
 * earlier saves in a test shape later ones. Provider tests talk to CannedServer, a loopback server
 * on its own thread that hands out prepared replies in order and records each request, so the
 * calls must be made in the order of the replies.
 */
#include "test_env.h"

#include "base/files.h"
#include "models/localmodel.h"
#include "models/models.h"
#include "models/provider.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Turns a result into its error sentence, or an empty string on success. Comparing with ""
// therefore asserts success, and a failing comparison prints the actual error.
std::string sentence(Result<void> const& r)
{
    return r.is_error() ? r.error().sentence() : "";
}

// Covers results that carry a value. For Result<void> overload resolution prefers the plain
// function above.
template<typename T>
std::string sentence(Result<T> const& r)
{
    return r.is_error() ? r.error().sentence() : "";
}

// A stand-in sealer: reversible, so a test can see which text was sealed.
Result<std::string> fake_seal(std::string const& plain)
{
    return "sealed:" + plain;
}

// Builds the smallest entry that saves cleanly: a name, an address and one model "m1". The id
// stays empty, so saving it adds a new entry with an id made from the name.
Entry plain_entry(std::string name, std::string address = "http://127.0.0.1:4000", std::string kind = "anthropic")
{
    Entry e;
    e.name = std::move(name);
    e.address = std::move(address);
    e.kind = std::move(kind);
    e.models.push_back(Model { "m1", "", std::nullopt, std::nullopt, std::nullopt });
    return e;
}

// One loopback HTTP server that answers each request with the next canned reply and keeps
// what it was sent.
class CannedServer {
public:
    explicit CannedServer(std::vector<std::string> replies)
        : m_replies(std::move(replies))
    {
        // The port is left at 0 so that the kernel picks one, and getsockname reads it back for
        // base().
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::listen(m_fd, 8);
        // Started last, once the socket listens and all members are initialised, because serve()
        // uses the mutex and the request list, which are declared after the thread.
        m_thread = std::thread([this] { serve(); });
    }
    ~CannedServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        // The shutdown above wakes a thread still blocked in accept4, which happens when a test
        // used fewer replies than it prepared. Without it this join would never return.
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Returns a copy, so the caller can look through it without the lock while the thread may
    // still be adding.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Handles one connection per reply and one at a time, then ends. Each round reads a full
    // request, records it, sends the reply and closes the connection, so replies match requests
    // purely by order.
    void serve()
    {
        for (auto const& reply : m_replies) {
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string got;
            char buf[4096];
            // Reads until the head and the announced body are both in. With a head that ends at
            // offset 34 and a length of 5, the request is complete at 34 + 4 + 5 = 43 bytes;
            // without a length header it is complete after the blank line. Stopping at the blank
            // line could lose a body that arrives in a later packet.
            for (;;) {
                auto head = got.find("\r\n\r\n");
                if (head != std::string::npos) {
                    size_t length = 0;
                    auto cl = got.find("content-length: ");
                    if (cl == std::string::npos)
                        cl = got.find("Content-Length: ");
                    // The match must lie before the end of the head, so the same words inside a
                    // body are not taken for the header. The 16 skips "content-length: ", and
                    // stoul stops at the carriage return.
                    if (cl != std::string::npos && cl < head)
                        length = std::stoul(got.substr(cl + 16));
                    if (got.size() >= head + 4 + length)
                        break;
                }
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
            {
                // Recorded before the reply is sent, so once a client has its answer, requests()
                // already contains what it sent.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(got);
            }
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL); // the client may stop reading
            ::close(c);
        }
    }

    std::vector<std::string> m_replies;
    int m_fd { -1 };
    uint16_t m_port { 0 };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// The length is counted in bytes from the body, so "no such thing" announces 13. The connection is
// marked as closing because the server ends it after each reply.
std::string http_reply(int status, std::string const& reason, std::string const& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}

TEST(ModelStore, ReadingCases)
{
    struct Case {
        char const* name;
        std::string text;
        // How many entries the store should hold after reading; 0 in these rows means the whole
        // text was refused.
        size_t entries;
    };
    // Kept apart from the JSON because raw string literals do not process \x escapes. One row uses
    // it twice, so a repeated mark must be skipped too.
    std::string const bom = "\xEF\xBB\xBF";
    // One bad value refuses the whole file, not just its entry: an unknown kind, a port above
    // 65535, a negative context or a repeated key all leave nothing. Unknown keys are tolerated,
    // and so is a version number other than 1, but a version given as text is not.
    Case const cases[] = {
        { "plain", R"({"version":1,"entries":[{"id":"a","name":"A"}]})", 1 },
        { "byte-order marks", bom + bom + R"({"entries":[{"id":"a","name":"A"}]})", 1 },
        { "other version", R"({"version":7,"entries":[{"id":"a"}]})", 1 },
        { "version as text", R"({"version":"1","entries":[{"id":"a"}]})", 0 },
        { "unknown kind", R"({"entries":[{"id":"a","kind":"gemini"}]})", 0 },
        { "port too large", R"({"entries":[{"id":"a","local":{"file":"x.gguf","port":70000}}]})", 0 },
        { "negative context", R"({"entries":[{"id":"a","models":[{"id":"m","context":-1}]}]})", 0 },
        { "key twice", R"({"entries":[{"id":"a","id":"b"}]})", 0 },
        { "trailing text", R"({"entries":[]} x)", 0 },
        { "not UTF-8", "{\"entries\":[{\"id\":\"\xff\"}]}", 0 },
        { "unknown keys", R"({"extra":1,"entries":[{"id":"a","colour":"red","models":[{"id":"m","x":2}]}]})", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / "models.json", c.text);
        // Reading returns a store and no error, so from here a refused file looks the same as an
        // empty one.
        EXPECT_EQ(models_store_read(dir.path()).entries.size(), c.entries);
    }
}

TEST(ModelStore, DefaultsAndRoundTrip)
{
    TempDir dir;
    // The first entry gives only an id and a name and the second only a file for its local run, so
    // every other value checked below is a default.
    write_text(dir / "models.json", R"({"entries":[{"id":"a","name":"A"},{"id":"b","local":{"file":"m.gguf"},"models":[{"id":"x","input":1.5}]}]})");
    auto store = models_store_read(dir.path());
    ASSERT_EQ(store.entries.size(), 2u);
    auto const& a = store.entries[0];
    EXPECT_EQ(a.kind, "anthropic");
    EXPECT_EQ(a.address, "");
    EXPECT_FALSE(a.key);
    EXPECT_TRUE(a.models.empty());
    EXPECT_FALSE(a.local);
    auto const& run = *store.entries[1].local;
    EXPECT_EQ(run.context, 65536u);
    EXPECT_EQ(run.port, 8091);
    EXPECT_EQ(run.gpu_layers, 99u);
    EXPECT_FALSE(run.template_);
    EXPECT_FALSE(run.source);

    ASSERT_FALSE(models_store_write(dir.path(), store).is_error());
    auto text = read_text(dir / "models.json");
    // The input had no version, yet the written text starts with version 1. Absent optional values
    // are written as null and empty lists as [], and the text ends without a newline.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"entries\": ["));
    EXPECT_NE(text.find("\"key\": null"), std::string::npos);
    EXPECT_NE(text.find("\"template\": null"), std::string::npos);
    EXPECT_NE(text.find("\"models\": []"), std::string::npos);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // Reading the written file and turning it into text again must give the same bytes, so
    // rewriting an unchanged store does not alter it.
    EXPECT_EQ(models_store_text(models_store_read(dir.path())), text);
}

TEST(ModelStore, UnreadableFileIsSetAsideNotOverwritten)
{
    TempDir dir;
    // Valid JSON with an unknown kind, so the read refuses it although it holds a sealed key that
    // would be lost if the next save simply replaced the file.
    std::string const broken = R"({"entries":[{"id":"a","key":"sealed-secret","kind":"bad"}]})";
    write_text(dir / "models.json", broken);
    auto saved = models_save(dir.path(), plain_entry("Fresh"), std::nullopt, fake_seal);
    ASSERT_FALSE(saved.is_error()) << sentence(saved);
    // The name of the set-aside file has a varying ending, so the directory is searched by prefix
    // and the content compared byte for byte.
    bool kept = false;
    for (auto const& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("models.json.unreadable-"))
            kept = read_text(e.path()) == broken;
    EXPECT_TRUE(kept);
    // The new store starts from empty: it holds just the fresh entry and nothing salvaged from the
    // refused text.
    ASSERT_EQ(models_store_read(dir.path()).entries.size(), 1u);
}

TEST(ModelStore, FindAndLocalRunUpdateTakeTheFirst)
{
    TempDir dir;
    // Two entries with the same id are accepted on reading. Lookups and updates must then agree on
    // the first one, or a change would land on an entry that no lookup returns.
    write_text(dir / "models.json", R"({"entries":[{"id":"a","name":"first"},{"id":"a","name":"second"}]})");
    EXPECT_EQ(model_entry_find(dir.path(), "a").value().name, "first");
    // Ids are compared with case, so "A" does not find "a".
    EXPECT_EQ(sentence(model_entry_find(dir.path(), "A")), "That model entry is not there any more.");
    LocalRun run;
    run.file = "x.gguf";
    ASSERT_FALSE(local_run_update(dir.path(), "a", run).is_error());
    auto store = models_store_read(dir.path());
    EXPECT_TRUE(store.entries[0].local);
    EXPECT_FALSE(store.entries[1].local);
    EXPECT_EQ(sentence(local_run_update(dir.path(), "zz", run)), "That model entry is not there any more.");
}

TEST(ModelSave, IdsNamesAndModels)
{
    TempDir dir;
    // All calls share one directory, so ids taken by earlier saves decide the suffixes of later
    // ones. Reordering the calls would change the expected ids.
    auto save = [&](Entry e, std::optional<std::string> key = std::nullopt) {
        return models_save(dir.path(), std::move(e), key, fake_seal);
    };
    // Letters are lowered and the spaces and the dot become hyphens. The same name again gets -2
    // and then -3, so an existing entry is never replaced by a new one of the same name.
    EXPECT_EQ(save(plain_entry("My Local Llama 3.1")).value().id, "my-local-llama-3-1");
    EXPECT_EQ(save(plain_entry("My Local Llama 3.1")).value().id, "my-local-llama-3-1-2");
    EXPECT_EQ(save(plain_entry("My Local Llama 3.1")).value().id, "my-local-llama-3-1-3");
    // A name with no usable characters falls back to "models". The Cyrillic name does as well, and
    // since that id is now taken it becomes "models-2".
    EXPECT_EQ(save(plain_entry("!!!")).value().id, "models");
    EXPECT_EQ(save(plain_entry("Привет")).value().id, "models-2");
    auto given = plain_entry("Given");
    given.id = "My-ID-9";
    // An id supplied by the caller is kept as it is, capitals included, even though no stored
    // entry has it yet.
    EXPECT_EQ(save(given).value().id, "My-ID-9");
    auto long_name = plain_entry(std::string(80, 'x'));
    // The 80 characters are cut to 60 and the save still succeeds. A name that is blank after
    // trimming is refused instead.
    EXPECT_EQ(save(long_name).value().name, std::string(60, 'x'));
    EXPECT_EQ(sentence(save(plain_entry("   "))), "Give it a name.");

    auto models = plain_entry("Models");
    // The fields are id, label, context, input and output. Ids are trimmed before duplicates are
    // looked for, so " alpha-1 " repeats the first and is dropped; an id with an inner space and
    // an empty one are dropped as well.
    models.models = { { "alpha-1", " label ", 512, -1.0, 2.0 }, { " alpha-1 ", "", {}, {}, {} }, { "a b", "", {}, {}, {} }, { "", "", {}, {}, {} } };
    auto saved = save(models).value();
    ASSERT_EQ(saved.models.size(), 1u);
    EXPECT_EQ(saved.models[0].label, "label");
    // Out-of-range numbers are cleared one by one without dropping the model: the context of 512
    // and the input of -1.0 go, while the output of 2.0 stays.
    EXPECT_FALSE(saved.models[0].context);
    EXPECT_FALSE(saved.models[0].input);
    EXPECT_EQ(saved.models[0].output, 2.0);
    // Leaves only "a b" and the empty id. Both are dropped, so the entry ends up with no model and
    // the save is refused.
    models.models.erase(models.models.begin(), models.models.begin() + 2);
    EXPECT_EQ(sentence(save(models)), "Name at least one model it serves.");
}

TEST(ModelSave, LocalRuns)
{
    TempDir dir;
    // Sets a kind, an address and a layer count that saving has to correct, so the checks show
    // that these come from the local run and not from the caller.
    auto local = [](std::string file, uint16_t port, uint32_t context = 65536) {
        Entry e;
        e.name = "Local " + file;
        e.kind = "openai";
        e.address = "https://ignored.example";
        LocalRun run;
        run.file = file;
        run.port = port;
        run.context = context;
        run.gpu_layers = 5000;
        e.local = run;
        return e;
    };
    auto save = [&](Entry e) { return models_save(dir.path(), std::move(e), std::nullopt, fake_seal); };
    // Port 0 asks the save to choose one, starting at 8091. The address is then rebuilt from that
    // port, the kind becomes "anthropic", and 5000 layers are capped at 999. No model was listed,
    // so one is made from the file name: "/m/a.GGUF" gives "a", with the context of the run.
    auto first = save(local("/m/a.GGUF", 0)).value();
    EXPECT_EQ(first.local->port, 8091);
    EXPECT_EQ(first.kind, "anthropic");
    EXPECT_EQ(first.address, "http://127.0.0.1:8091");
    EXPECT_EQ(first.local->gpu_layers, 999u);
    ASSERT_EQ(first.models.size(), 1u);
    EXPECT_EQ(first.models[0].id, "a");
    EXPECT_EQ(first.models[0].context, 65536u);
    // 8091 already belongs to the first entry, so this one moves to 8092. A requested port that is
    // free, such as 8095, is kept.
    EXPECT_EQ(save(local("/m/b.gguf", 8091)).value().local->port, 8092);
    EXPECT_EQ(save(local("/m/c.gguf", 8095)).value().local->port, 8095);
    // The name must end in .gguf, so a partial download is refused. Case does not matter, as
    // a.GGUF was accepted above.
    EXPECT_EQ(sentence(save(local("/m/d.gguf.part", 0))), "Choose a .gguf file, or download one.");
    // The lowest allowed context is 8192: 8191 is refused here and 8192 is accepted below. At the
    // other end 1048577, one more than 1024 * 1024, is refused.
    EXPECT_EQ(sentence(save(local("/m/d.gguf", 0, 8191))), "The context is between 8k and 1m tokens; Claude Code wants 64k or more.");
    EXPECT_EQ(sentence(save(local("/m/d.gguf", 0, 1048577))), "The context is between 8k and 1m tokens; Claude Code wants 64k or more.");
    EXPECT_EQ(sentence(save(local("/m/d.gguf", 0, 8192))), "");

    // The template verdict stays while the file stays.
    auto stored = model_entry_find(dir.path(), first.id).value();
    // An empty template is a recorded decision and differs from an absent one, so the test must be
    // able to tell the two apart after a save.
    stored.local->template_ = "";
    ASSERT_FALSE(local_run_update(dir.path(), first.id, *stored.local).is_error());
    auto again = first;
    again.local->template_.reset();
    // The caller sends no template, yet the stored one comes back because the file is unchanged.
    // With another file the old decision no longer applies and the field is cleared.
    EXPECT_EQ(save(again).value().local->template_, std::optional<std::string>(""));
    again.local->file = "/m/other.gguf";
    EXPECT_EQ(save(again).value().local->template_, std::nullopt);
}

TEST(ModelSave, Keys)
{
    TempDir dir;
    // The key argument has three meanings: no value keeps the stored key, a blank one clears it,
    // and other text is trimmed, sealed and stored.
    auto save = [&](Entry e, std::optional<std::string> key) { return models_save(dir.path(), std::move(e), key, fake_seal); };
    auto entry = plain_entry("Keyed", "https://api.example.com");
    auto saved = save(entry, std::string("  secret  ")).value();
    EXPECT_EQ(saved.key, std::optional<std::string>("sealed:secret"));
    // Looks for the quoted plain text. The sealed form contains the word too, but not directly
    // after a quotation mark.
    EXPECT_EQ(read_text(dir / "models.json").find("\"secret\""), std::string::npos);

    entry.id = saved.id;
    // A key placed in the entry itself is ignored; with no key argument the stored one stays.
    // Otherwise a caller could write text into the store that was never sealed.
    entry.key = "from the page";
    EXPECT_EQ(save(entry, std::nullopt).value().key, std::optional<std::string>("sealed:secret"));

    // A stored key does not follow its entry to another host, scheme or port.
    auto moved = entry;
    moved.address = "https://api.other.example";
    EXPECT_EQ(sentence(save(moved, std::nullopt)), "The address changed, so the stored key is not sent there. Type the key again, or clear it.");
    moved.address = "https://api.example.com:8443";
    EXPECT_EQ(sentence(save(moved, std::nullopt)), "The address changed, so the stored key is not sent there. Type the key again, or clear it.");
    auto same_origin = entry;
    // Host names are compared without case and the path is left out, so this is still the same
    // origin. It also shows that the two refused saves above left the stored key untouched.
    same_origin.address = "https://API.example.com/v1";
    EXPECT_EQ(save(same_origin, std::nullopt).value().key, std::optional<std::string>("sealed:secret"));

    // A blank key is an order to clear, not a key made of spaces.
    EXPECT_FALSE(save(entry, std::string("   ")).value().key);

    // Plain http carries a key only to this computer.
    struct Case {
        char const* address;
        bool refused;
    };
    // The loopback rows cover all of 127.x.x.x, localhost and ::1. An address on a private network
    // is refused because the key would cross that network unencrypted, and "127.evil.example" is
    // refused because it is a host name that merely begins like a loopback address.
    Case const cases[] = {
        { "http://127.0.0.1:4000", false },
        { "http://127.9.9.9:4000", false },
        { "http://localhost:4000", false },
        { "http://[::1]:4000", false },
        { "https://api.example.com", false },
        { "http://192.168.1.5:8000", true },
        { "http://127.evil.example", true },
        { "http://api.example.com", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        // The entries carry no id, so each row is a new entry and the rule about a changed address
        // does not affect the outcome.
        auto r = save(plain_entry("H", c.address), std::string("k"));
        EXPECT_EQ(r.is_error(), c.refused) << sentence(r);
    }
    // In a URL the part before the @ is a user name, so the real host here is elsewhere.example
    // and not the loopback address it seems to name.
    EXPECT_EQ(sentence(save(plain_entry("U", "http://127.0.0.1@elsewhere.example/"), std::string("k"))),
        "Leave the user name out of the address; the key has a field of its own.");

    // With an empty Sealer a key cannot be protected, so the save fails instead of storing the
    // plain text.
    EXPECT_EQ(sentence(models_save(dir.path(), plain_entry("N", "https://x.example"), std::string("k"), Sealer {})),
        "Keys cannot be sealed in this build.");
}

TEST(ModelSave, RemoveRewritesAndKeepsOrder)
{
    TempDir dir;
    for (auto const* n : { "one", "two", "three" })
        ASSERT_FALSE(models_save(dir.path(), plain_entry(n), std::nullopt, fake_seal).is_error());
    ASSERT_FALSE(models_remove(dir.path(), "two").is_error());
    // Removing an id that does not exist succeeds and changes nothing, so a repeated removal is
    // harmless.
    ASSERT_FALSE(models_remove(dir.path(), "nobody").is_error());
    auto store = models_store_read(dir.path());
    ASSERT_EQ(store.entries.size(), 2u);
    EXPECT_EQ(store.entries[0].id, "one");
    EXPECT_EQ(store.entries[1].id, "three");
}

TEST(ModelAddress, Cases)
{
    struct Case {
        char const* kind;
        char const* address;
        char const* result;
        char const* error;
    };
    Case const cases[] = {
        { "anthropic", " https://localhost:8443/v1/messages/ ", "https://localhost:8443", "" },
        { "anthropic", "http://127.0.0.1:4000/v1", "http://127.0.0.1:4000", "" },
        { "anthropic", "http://127.0.0.1:4000/gateway", "http://127.0.0.1:4000/gateway", "" },
        { "openai", "http://localhost:8080", "http://localhost:8080/v1", "" },
        { "openai", "http://localhost:8080/v1/chat/completions", "http://localhost:8080/v1", "" },
        { "openai", "http://localhost:8080/api/", "http://localhost:8080/api", "" },
        { "openai", "http://localhost:8080/chat/completions", "http://localhost:8080", "" },
        { "anthropic", "ftp://localhost", "", "The address starts with http:// or https://." },
        { "anthropic", "HTTPS://localhost", "", "The address starts with http:// or https://." },
        { "anthropic", "localhost:8080", "", "The address starts with http:// or https://." },
        { "anthropic", "http://", "", "The address starts with http:// or https://." },
        { "anthropic", "https:///x", "", "That is not an address." },
        { "anthropic", "http://local host", "", "That is not an address." },
        { "anthropic", "http://user@example.com", "", "Leave the user name out of the address; the key has a field of its own." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = model_address_check(c.kind, c.address);
        EXPECT_EQ(sentence(r), c.error);
        // Rows that expect an error have no address to compare, and their empty result field is
        // not looked at.
        if (!r.is_error()) {
            EXPECT_EQ(r.value(), c.result);
        }
    }
}

TEST(ModelAddress, Locality)
{
    struct Case {
        char const* address;
        bool local;
        char const* says;
    };
    Case const cases[] = {
        { "http://127.0.0.1:8091", true, "Stays on this computer." },
        { "http://localhost:1234", true, "Stays on this computer." },
        { "http://[::1]:8080", true, "Stays on this computer." },
        { "http://box.localhost", true, "Stays on this computer." },
        { "http://0.0.0.0:8080", false, "Goes to 0.0.0.0 - what you send there leaves this computer." },
        { "http://192.168.1.20:8000", false, "Goes to another computer on your own network (192.168.1.20)." },
        { "http://100.101.102.103:8000", false, "Goes to another computer on your own network (100.101.102.103)." },
        { "http://100.128.0.1", false, "Goes to 100.128.0.1 - what you send there leaves this computer." },
        { "http://172.32.0.1", false, "Goes to 172.32.0.1 - what you send there leaves this computer." },
        { "http://printer.local:80", false, "Goes to another computer on your own network (printer.local)." },
        { "https://api.openai.com/v1", false, "Goes to OpenAI - what you send there leaves this computer." },
        { "https://notopenai.com/v1", false, "Goes to notopenai.com - what you send there leaves this computer." },
        { "http://me@localhost:80", false, "Goes to me@localhost - what you send there leaves this computer." },
        { "http://127.0.0.1@elsewhere.example/", false, "Goes to 127.0.0.1@elsewhere.example - what you send there leaves this computer." },
        { "http://127.evil.example/", false, "Goes to 127.evil.example - what you send there leaves this computer." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto l = endpoint_locality(c.address);
        EXPECT_EQ(l.local, c.local);
        EXPECT_EQ(l.says, c.says);
    }
}

TEST(ModelEnvironment, Cases)
{
    auto entry = plain_entry("Gate", "http://127.0.0.1:8091/");
    entry.models.push_back(Model { "big", "", 131072, {}, {} });
    auto env = model_env(entry, "m1", std::nullopt).value();
    // Pins the number of settings, so adding or dropping one in model_env has to be reflected
    // here.
    EXPECT_EQ(env.settings.size(), 9u);
    EXPECT_EQ(env.settings["ANTHROPIC_BASE_URL"], "http://127.0.0.1:8091/");
    // The token travels in a separate list and not in the settings. With no key, or an empty one,
    // the placeholder "none" is passed, so the variable is still set.
    EXPECT_EQ(env.secret, (std::vector<std::pair<std::string, std::string>> { { "ANTHROPIC_AUTH_TOKEN", "none" } }));
    auto big = model_env(entry, "big", std::string("k")).value();
    EXPECT_EQ(big.settings["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "131072");
    // The settings must not contain the key, since they are handled as ordinary text apart from
    // the secret.
    EXPECT_EQ(json_compact(big.settings).find("\"k\""), std::string::npos);
    EXPECT_EQ(model_env(entry, "m1", std::string("")).value().secret[0].second, "none");
    EXPECT_EQ(sentence(model_env(entry, "M1", std::nullopt)), "Gate does not list M1.");
    auto openai = entry;
    openai.kind = "openai";
    // The model name is unknown as well, but the wrong format is reported first: choosing another
    // model would not help with this entry.
    EXPECT_EQ(sentence(model_env(openai, "nope", std::nullopt)),
        "Gate answers in the OpenAI format: Claude Code needs the Anthropic one. A gateway such as LiteLLM gives it.");
    auto far = plain_entry("Far", "http://10.0.0.5:4000");
    // The rule from saving holds here too: plain http to another computer is refused with a key
    // and allowed without one.
    EXPECT_FALSE(sentence(model_env(far, "m1", std::string("k"))).empty());
    EXPECT_EQ(sentence(model_env(far, "m1", std::nullopt)), "");
}

TEST(ModelFiles, Aliases)
{
    struct Case {
        char const* file;
        char const* alias;
    };
    // The directory and the .gguf ending go, then a quantisation suffix such as .Q4_K_M, .IQ3_XS
    // or .f16, and the rest is lowered. ".BF16" is not among the recognised suffixes and stays. In
    // "my model!" the space becomes a hyphen and nothing remains of the final mark. A name with
    // nothing usable left becomes "local".
    Case const cases[] = {
        { "/x/Meta-Llama-3.1-8B-Instruct.Q4_K_M.gguf", "meta-llama-3.1-8b-instruct" },
        { "my model!.gguf", "my-model" },
        { "___.gguf", "local" },
        { "mistral.IQ3_XS.GGUF", "mistral" },
        { "phi.f16.gguf", "phi" },
        { "model.BF16.gguf", "model.bf16" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(model_alias_from_file(c.file), c.alias);
    }
}

TEST(ClaudeResult, Cases)
{
    struct Case {
        char const* name;
        std::string out;
        std::string err;
        std::string text;
        uint64_t turns;
        std::string error;
    };
    // An answer counts only when is_error is present and false, so "no is_error" turns its text
    // into the error. Turns must be a non-negative whole number, or they read as 0; even 1.0 does.
    // When the result gives no text, stderr is used without its warning and unrecognized_model
    // lines, wherever they stand. Two objects in a row are not one JSON document, so stderr
    // decides there too. Answers are cut at 300 characters and failures at 400, and separator
    // lines such as "---" are dropped.
    Case const cases[] = {
        { "answer", R"({"is_error":false,"result":"  ok\n","num_turns":1})", "", "ok", 1, "" },
        { "fractional turns", R"({"is_error":false,"result":"ok","num_turns":1.0})", "", "ok", 0, "" },
        { "negative turns", R"({"is_error":false,"result":"ok","num_turns":-1})", "", "ok", 0, "" },
        { "no is_error", R"({"result":"ok"})", "", "", 0, "ok" },
        { "error lines", R"({"is_error":true,"result":"first\n---\nthird"})", "", "", 0, "first third" },
        { "stderr warning first", R"({"is_error":false,"result":""})", "Warning: no stdin data\nplain message\n", "", 0, "plain message" },
        { "stderr warning last", R"({"is_error":false,"result":""})", "plain message\nWarning: no stdin data\n", "", 0, "plain message" },
        { "nothing", "", "", "", 0, "Claude Code ended without an answer." },
        { "unrecognized", "", "x unrecognized_model y\n", "", 0, "Claude Code ended without an answer." },
        { "two objects", R"({"is_error":false,"result":"a"}{"x":1})", "from stderr", "", 0, "from stderr" },
        { "long answer", R"({"is_error":false,"result":")" + std::string(1000, 'a') + R"("})", "", std::string(300, 'a'), 0, "" },
        { "long failure", R"({"is_error":true,"result":")" + std::string(1000, 'a') + R"("})", "", "", 0, std::string(400, 'a') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = claude_result_parse(c.out, c.err);
        EXPECT_EQ(sentence(r), c.error);
        // The text and turns exist only on success; for failures the sentence above is the whole
        // check.
        if (!r.is_error()) {
            EXPECT_EQ(r.value().text, c.text);
            EXPECT_EQ(r.value().turns, c.turns);
        }
    }
}

TEST(ProviderRequests, StatusSentencesAndLists)
{
    EXPECT_EQ(status_error_text(401, R"({"error":{"message":"invalid key"}})"), "401 Unauthorized: invalid key");
    // An error given as a plain string is shown as JSON, which is why the quotation marks remain.
    // A message inside an error object is shown without them.
    EXPECT_EQ(status_error_text(301, R"({"error":"moved"})"), "301 Moved Permanently: \"moved\"");
    // A body that is not JSON is shown as it is, with each run of spaces and line breaks reduced
    // to one space.
    EXPECT_EQ(status_error_text(502, "<html>\n  <b>bad</b>\n\n gateway</html>"), "502 Bad Gateway: <html> <b>bad</b> gateway</html>");
    EXPECT_EQ(status_error_text(599, "x"), "599 <unknown status code>: x");
    auto list = json_parse(R"({"data":[{"id":"a"},{"id":"a"},{"x":1},{"id":"b"},{"id":"a"}]})");
    // Entries without an id are skipped and only neighbouring repeats are merged: a, a, b, a gives
    // a, b, a.
    EXPECT_EQ(model_ids_from_list(*list), (std::vector<std::string> { "a", "b", "a" }));
    EXPECT_TRUE(model_ids_from_list(*json_parse("{}")).empty());
}

TEST(ProviderRequests, ChatInBothFormats)
{
    // One reply for each of the six chat calls below, in the same order. The last four arrive with
    // status 200, so the failure has to be found in the body.
    CannedServer server({
        http_reply(200, "OK", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}],"usage":{"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":3},"stop_reason":"max_tokens"})"),
        http_reply(200, "OK", R"({"choices":[{"message":{"content":null},"finish_reason":"length"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})"),
        http_reply(200, "OK", R"({"error":{"message":"overloaded"}})"),
        http_reply(200, "OK", R"({"error":"bad"})"),
        http_reply(200, "OK", "not json"),
        http_reply(200, "OK", R"({"id":"x"})"),
    });
    auto anthropic = plain_entry("A", server.base());
    auto reply = model_chat(anthropic, "m1", std::string("secret"), "be brief", "hi", 512, std::chrono::seconds(10));
    ASSERT_FALSE(reply.is_error()) << sentence(reply);
    // The two text blocks are joined with a newline and the tool_use block between them is left
    // out.
    EXPECT_EQ(reply.value().text, "a\nb");
    // Cached input counts as input: 10 + 90 = 100.
    EXPECT_EQ(reply.value().tokens_in, 100u);
    EXPECT_EQ(reply.value().tokens_out, 3u);
    // The stop reason "max_tokens" marks the answer as cut; in the OpenAI format the finish reason
    // "length" does the same.
    EXPECT_TRUE(reply.value().cut);

    // In this format the base address already ends in /v1, so only /chat/completions is added. For
    // the Anthropic format the client adds /v1/messages to the bare host.
    auto openai = plain_entry("O", server.base() + "/v1", "openai");
    auto second = model_chat(openai, "m1", std::nullopt, "", "hi", 512, std::chrono::seconds(10));
    ASSERT_FALSE(second.is_error()) << sentence(second);
    // A null content is an empty answer, not a failure, because the choice itself is there.
    EXPECT_EQ(second.value().text, "");
    EXPECT_TRUE(second.value().cut);
    EXPECT_EQ(second.value().tokens_in, 4u);

    EXPECT_EQ(sentence(model_chat(anthropic, "m1", {}, "", "hi", 5, std::chrono::seconds(10))), "overloaded");
    EXPECT_EQ(sentence(model_chat(anthropic, "m1", {}, "", "hi", 5, std::chrono::seconds(10))), "\"bad\"");
    EXPECT_EQ(sentence(model_chat(anthropic, "m1", {}, "", "hi", 5, std::chrono::seconds(10))), "The answer was not JSON.");
    EXPECT_EQ(sentence(model_chat(anthropic, "m1", {}, "", "hi", 5, std::chrono::seconds(10))), "The reply has no content.");

    auto requests = server.requests();
    // Stops the test before requests[0] and requests[1] are read from a list that is too short.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("POST /v1/messages "));
    EXPECT_NE(requests[0].find("anthropic-version: 2023-06-01"), std::string::npos);
    EXPECT_NE(requests[0].find("authorization: Bearer secret"), std::string::npos);
    // Compares the body as text, so the order of its keys is fixed as well.
    EXPECT_NE(requests[0].find(R"({"model":"m1","max_tokens":512,"messages":[{"role":"user","content":"hi"}],"system":"be brief"})"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("POST /v1/chat/completions "));
    // Without a key no authorization header is sent at all, and the version header belongs to the
    // Anthropic format alone.
    EXPECT_EQ(requests[1].find("authorization"), std::string::npos);
    EXPECT_EQ(requests[1].find("anthropic-version"), std::string::npos);
}

TEST(ProviderRequests, Failures)
{
    // A port nobody listens on: bind one, then close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    auto closed = plain_entry("C", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    EXPECT_EQ(sentence(model_list_fetch(closed, std::nullopt)), "Nothing answers at that address. Is the server running?");

    // The first reply fails by its status and the second by its body, which is cut off in the
    // middle of a list.
    CannedServer server({ http_reply(404, "Not Found", "no such thing"), http_reply(200, "OK", "[1,") });
    auto entry = plain_entry("S", server.base());
    EXPECT_EQ(sentence(model_list_fetch(entry, std::nullopt)), "404 Not Found: no such thing");
    EXPECT_EQ(sentence(model_list_fetch(entry, std::nullopt)), "The list was not JSON.");
    // An answer is read up to 8 MiB and no further, whether it is a chat or a list.
    std::string const full = R"({"data":[]})" + std::string(8 * 1024 * 1024 - 11, ' ');
    // The text {"data":[]} is 11 bytes long, so the padded body is exactly 8388608 bytes and is
    // still accepted. Trailing spaces are legal in JSON, so it parses as an empty list. One more
    // space goes over the limit.
    CannedServer large({ http_reply(200, "OK", full), http_reply(200, "OK", full + " "),
        http_reply(200, "OK", std::string(20 * 1024 * 1024, 'x')) });
    auto big = plain_entry("B", large.base());
    auto whole = model_list_fetch(big, std::nullopt);
    ASSERT_FALSE(whole.is_error()) << "8 MiB is still read: " << sentence(whole);
    EXPECT_TRUE(whole.value().empty());
    EXPECT_EQ(sentence(model_list_fetch(big, std::nullopt)), "The answer was too large (more than 8 MB).");
    // The body is not JSON either, so this sentence shows that the size is checked before the text
    // is parsed.
    EXPECT_EQ(sentence(model_chat(big, "m1", {}, "", "hi", 5, std::chrono::seconds(10))), "The answer was too large (more than 8 MB).");
    // A key is never sent over plain http off this computer, not even tried.
    auto far = plain_entry("F", "http://10.255.255.1:9");
    EXPECT_FALSE(sentence(model_list_fetch(far, std::string("k"))).empty());
}

TEST(LocalModelPieces, TemplateFixArgsAndExcerpt)
{
    std::string const raise = "{{- raise_exception('System message must be at the beginning.') }}";
    // The fix replaces the raise_exception call with code that prints the system message in the
    // <|im_start|> style.
    auto fixed = chat_template_fix(Json { { "chat_template", "<|im_start|>" + raise } });
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, "<|im_start|>{{- '<|im_start|>system\\n' + content + '<|im_end|>' + '\\n' }}");
    // Without the <|im_start|> marker the template belongs to another format, and inserting that
    // code would be wrong, so no fix is offered. A template that is not a string gives none
    // either.
    EXPECT_FALSE(chat_template_fix(Json { { "chat_template", raise } }));
    EXPECT_FALSE(chat_template_fix(Json { { "chat_template", 3 } }));

    LocalRun run;
    run.file = "/m/a.gguf";
    run.template_ = "";
    auto args = llama_server_args(run, "a");
    EXPECT_EQ(args.size(), 18u);
    run.template_ = "/t.jinja";
    args = llama_server_args(run, "a");
    // A template path comes last in the argument list, after the arguments that do not depend on
    // it.
    EXPECT_EQ(args.back(), "/t.jinja");

    TempDir dir;
    write_text(dir / "a.log", "loading\r\n  \nerror: one\nfine\nfailed two\nlast\n");
    // Lines that mention an error or a failure win over later ordinary lines, and blank lines are
    // skipped. When no line does, the last two are shown, and a log that does not exist gives an
    // empty text.
    EXPECT_EQ(llama_log_excerpt(dir / "a.log"), "error: one / failed two");
    write_text(dir / "b.log", "one\ntwo\nthree\n");
    EXPECT_EQ(llama_log_excerpt(dir / "b.log"), "two / three");
    EXPECT_EQ(llama_log_excerpt(dir / "none.log"), "");
}

TEST(LocalModelPieces, LocalHttpGet)
{
    // The first reply has no length, so its body ends when the connection closes. The second stops
    // before the blank line that ends the headers; its status is still usable and its body is
    // empty.
    CannedServer server({ "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"a\":1}", "HTTP/1.1 503 Busy\r\nX: y" });
    auto first = http_get_local(server.base() + "/health", 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "{\"a\":1}");
    auto second = http_get_local(server.base(), 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->body, "");
    // An address without a path is requested as "/". Index 1 is the second call, because the
    // server records requests in order.
    EXPECT_TRUE(server.requests()[1].starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
    EXPECT_FALSE(http_get_local("http://localhost:" + std::to_string(server.port()) + "/", 1));
    EXPECT_FALSE(http_get_local("https://127.0.0.1:1/", 1));
}
