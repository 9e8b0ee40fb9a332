/*
 * Checks how the gateway reads Tailscale's state and sets up or removes Serve on port 443. Two
 * tests feed text straight to the parsers. The rest run a stub program that takes its answers from
 * state.json and records its calls, so a test writes a scenario, calls the function, then looks at
 * the returned status, the recorded calls and the log. Scenarios can be replaced midway through a
 * test, while recorded calls pile up until their file is deleted.
 */
#include "base/applog.h"
#include "base/json.h"
#include "phone/link.h"
#include "phone/tailscale.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The tailscale stand-in first on PATH, with a scenario file of its own.
struct TailscaleTest : ::testing::Test {
    TempDir dir;
    // Pointers, because the values depend on dir and are made in SetUp. Declared after dir, they
    // are destroyed before the folder is.
    std::unique_ptr<ScopedEnv> path_env, state_env, record_env;
    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        fs::create_directories(dir / "bin");
        // A copy in the test's own folder can be deleted by MissingProgram without touching the
        // source tree.
        fs::copy_file(test_source_dir() / "tests/stubs/tailscale", dir / "bin" / "tailscale");
        path_env = std::make_unique<ScopedEnv>("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
        // Only the path is fixed here; the file itself appears when a test calls scenario().
        state_env = std::make_unique<ScopedEnv>("TAILSCALE_STATE", (dir / "state.json").c_str());
        record_env = std::make_unique<ScopedEnv>("TAILSCALE_RECORD", (dir / "calls").c_str());
    }
    void TearDown() override { log_close_for_tests(); }
    void scenario(Json const& j) { write_text(dir / "state.json", json_compact(j)); }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }
    // No file reads as no calls, so a test can delete the record to start counting afresh.
    std::string calls() { return fs::exists(dir / "calls") ? read_text(dir / "calls") : ""; }
    // The default name ends in a dot, as a fully qualified DNS name may; the address expected from
    // it has none.
    static Json running(std::string dns = "desk.tail1234.ts.net.")
    {
        return Json::parse(R"({"BackendState":"Running","Self":{"DNSName":")" + dns + R"("}})");
    }
};

}

TEST(TailscaleServeKind, Cases)
{
    struct Case {
        char const* json;
        char const* kind;
        char const* other;
    };
    // The fixed part is 19 characters, so with 81 more the target is 100 long. The expected text
    // is its first 80, which shows where a long target is cut.
    std::string hundred = "http://example.com/" + std::string(81, 'a');
    std::string long_proxy = R"({"Web":{"d:443":{"Handlers":{"/":{"Proxy":")" + hundred + R"("}}}}})";
    std::string long_other = hundred.substr(0, 80);
    // A trailing slash, localhost or a missing scheme still counts as ours when the port is 8790.
    // Only the "/" handler on port 443 matters, so 8443 and "/x" give none. When a handler has
    // both Text and Proxy, the proxy decides. Unreadable JSON, including valid JSON with text
    // after it, gives none rather than an error.
    Case const cases[] = {
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8790/"}}}}})", "ours", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Proxy":"http://localhost:8790"}}}}})", "ours", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Proxy":"127.0.0.1:8790"}}}}})", "ours", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:9999"}}}}})", "other", "http://127.0.0.1:9999" },
        { R"({"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8790"}}}}})", "none", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Text":"hi"}}}}})", "other", "a fixed text" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Text":"hi","Proxy":"http://127.0.0.1:8790"}}}}})", "ours", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Path":"/srv/www/"}}}}})", "other", "/srv/www/" },
        { R"({"Web":{}})", "none", "" },
        { R"({"Web":{"desk.ts.net:443":{"Handlers":{"/x":{"Proxy":"http://127.0.0.1:1"}}}}})", "none", "" },
        { "not json", "none", "" },
        { "{} trailing", "none", "" },
        { long_proxy.c_str(), "other", long_other.c_str() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto [kind, other] = tailscale_serve_kind(c.json, 8790);
        EXPECT_EQ(kind, c.kind);
        // An absent value and an empty one look the same here.
        EXPECT_EQ(other.value_or(""), c.other);
    }
}

TEST(TailscaleSetupProblem, Cases)
{
    struct Case {
        char const* text;
        char const* problem;
        char const* url;
    };
    // The address in the first text is followed by ")." and must come back without it. A
    // certificate message with no address is still "https", and text that fits neither known
    // problem falls back to "failed".
    Case const cases[] = {
        { "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n  https://login.tailscale.com/f/serve?node=abc).\n", "https",
            "https://login.tailscale.com/f/serve?node=abc" },
        { "HTTPS certificates must be enabled first", "https", "" },
        { "Access DENIED: use sudo", "rights", "" },
        { "must be run as an operator", "rights", "" },
        { "something broke", "failed", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto [problem, url] = tailscale_setup_problem(c.text);
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(url.value_or(""), c.url);
    }
}

TEST_F(TailscaleTest, StatusReading)
{
    struct Case {
        char const* name;
        Json scenario;
        char const* state;
        char const* address;
        char const* url;
    };
    // The sign-in address is passed on only when it is https; this one leaves the state at signin
    // with no url.
    Json signin_http = Json::parse(R"({"status":{"BackendState":"NeedsLogin","AuthURL":"http://login.example/a"}})");
    Json signin_https = Json::parse(R"({"status":{"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/1"}})");
    // Once Tailscale is running, a leftover AuthURL must not show up in the result.
    Json ready_with_auth = Json::object();
    ready_with_auth["status"] = running();
    ready_with_auth["status"]["AuthURL"] = "https://login.tailscale.com/a/1";
    Json no_dot = Json::object();
    // Without its final dot this is the single label "desk", which gives no usable address, so the
    // state is stopped even though the backend says Running.
    no_dot["status"] = running("desk.");
    Json warning = Json::object();
    warning["status"] = running();
    // Given apart from the status JSON: the row expects ready, so text on standard error must not
    // spoil the reading of standard output.
    warning["status_stderr"] = "Warning: client version differs from tailscaled";
    Case const cases[] = {
        { "ready", Json { { "status", running() } }, "ready", "https://desk.tail1234.ts.net", "" },
        { "ready with a warning on standard error", warning, "ready", "https://desk.tail1234.ts.net", "" },
        { "ready ignores the sign-in address", ready_with_auth, "ready", "https://desk.tail1234.ts.net", "" },
        { "running without a dotted name", no_dot, "stopped", "", "" },
        { "sign-in over http", signin_http, "signin", "", "" },
        { "sign-in over https", signin_https, "signin", "", "https://login.tailscale.com/a/1" },
        { "unreadable", Json { { "status_text", "tailscaled is not running" } }, "stopped", "", "" },
        { "machine auth", Json::parse(R"({"status":{"BackendState":"NeedsMachineAuth"}})"), "signin", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the previous row's scenario before the status is read again.
        scenario(c.scenario);
        auto status = tailscale_status(8790);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.address.value_or(""), c.address);
        EXPECT_EQ(status.url.value_or(""), c.url);
        EXPECT_FALSE(status.problem);
    }
}

TEST_F(TailscaleTest, MissingProgram)
{
    fs::remove(dir / "bin" / "tailscale");
    auto status = tailscale_status(8790);
    // A real installation in one of these places could be found instead of the deleted stub, so
    // the comparison below would not hold there.
    if (fs::exists("/usr/bin/tailscale") || fs::exists("/usr/sbin/tailscale") || fs::exists("/snap/bin/tailscale"))
        GTEST_SKIP() << "this machine has tailscale installed";
    // Comparing the whole text shows that absent values are written as null and not left out.
    EXPECT_EQ(json_compact(tailscale_link_json(status)), R"({"state":"missing","address":null,"serve":"none","other":null,"url":null,"problem":null})");
}

TEST_F(TailscaleTest, ServeSetupAndRemoval)
{
    Json s = Json::object();
    s["status"] = running();
    scenario(s);
    // The second argument says whether set-up was asked for and the third whether the gateway is
    // running. Each is tried as false on its own, and "--bg" in the recorded calls would betray a
    // set-up attempt.
    auto untouched = tailscale_serve_on(8790, true, false);
    EXPECT_EQ(untouched.serve, "none");
    EXPECT_EQ(calls().find("--bg"), std::string::npos) << "no set-up while the gateway is stopped";
    EXPECT_EQ(tailscale_serve_on(8790, false, true).serve, "none");
    EXPECT_EQ(calls().find("--bg"), std::string::npos) << "no set-up unless asked";

    // With both true the set-up runs, and the result reports the state after it: "ours", not the
    // "none" from before.
    auto set = tailscale_serve_on(8790, true, true);
    EXPECT_EQ(set.serve, "ours");
    EXPECT_NE(log().find("phone: Tailscale Serve now hands this computer's address to the gateway"), std::string::npos);

    tailscale_serve_off(8790);
    EXPECT_NE(calls().find(R"(["serve", "--https=443", "off"])"), std::string::npos);
    EXPECT_NE(log().find("phone: Tailscale Serve setup removed (done)"), std::string::npos);

    // Serve handing the port to something else is never changed.
    s["serve"] = Json::parse(R"({"Web":{"desk.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})");
    scenario(s);
    // Drops the calls made so far; otherwise the "--bg" and "off" from the successful round would
    // make the checks below fail.
    fs::remove(dir / "calls");
    auto other = tailscale_serve_on(8790, true, true);
    EXPECT_EQ(other.serve, "other");
    EXPECT_EQ(other.other, "http://127.0.0.1:3000");
    // Removal has to look at who owns the port first: here it is port 3000's, so no "off" may be
    // sent.
    tailscale_serve_off(8790);
    EXPECT_EQ(calls().find("--bg"), std::string::npos);
    EXPECT_EQ(calls().find("off"), std::string::npos);

    // A refused set-up names its problem and the address to fix it.
    s.erase("serve");
    // With serve erased the port is free again, so set-up is attempted and this output is what it
    // fails with. The "not enabled" wording leads to "https", and the address is taken without the
    // closing ")."
    s["setup"] = Json::parse(R"({"ok":false,"output":"Serve is not enabled on your tailnet.\nTo enable, visit:\n  https://login.tailscale.com/f/serve?node=n1)."})");
    scenario(s);
    auto failed = tailscale_serve_on(8790, true, true);
    EXPECT_EQ(failed.problem, "https");
    EXPECT_EQ(failed.url, "https://login.tailscale.com/f/serve?node=n1");
    EXPECT_NE(log().find("phone: Tailscale Serve could not be set up (https, ended well: false)"), std::string::npos);
}

TEST_F(TailscaleTest, RunIsCutOffAtItsLimit)
{
    scenario(Json::parse(R"({"sleep":30,"partial":"{\"Backend"})"));
    auto started = std::chrono::steady_clock::now();
    // The limit is 1 second against a stub that sleeps for 30. Output that arrived before the
    // cut-off is kept, even though it is broken JSON, and ok is what tells the caller not to rely
    // on it.
    auto run = tailscale_run(dir / "bin" / "tailscale", { "status", "--json" }, 1);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out, "{\"Backend");
    // 20 seconds leaves a slow machine plenty of room over the 1 second limit, yet stays below the
    // 30 that waiting for the stub would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
