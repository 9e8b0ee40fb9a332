#pragma once

// A running application as the phone actions see it: the recording window shell, the phone
// service with its workspace roots, the turn store, and a page stand-in that answers the
// "phone-do" requests the way a test tells it to.

#include "../git/git_fixture.h"

#include "app/app.h"
#include "app/recording_shell.h"
#include "base/applog.h"
#include "base/threads.h"
#include "phone/action_window.h"
#include "phone/actions.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "turns/turns.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

struct ActionRig {
    // What the page answers to one request: ok, result. Unset: the page stays silent.
    using Page = std::function<std::pair<bool, Json>(std::string const& cmd, Json const& args)>;

    TempDir tmp;
    std::filesystem::path ws;
    std::filesystem::path outside;
    std::filesystem::path repo;

    std::mutex mutex;
    Page page;
    std::vector<Json> asked; // every "phone-do" payload

    RecordingShell shell;
    App app;
    std::shared_ptr<PhoneService> phone;
    std::shared_ptr<TurnStore> turns;

    ActionRig()
        : ws(tmp.path() / "ws")
        , outside(tmp.path() / "outside")
        , repo(tmp.path() / "ws" / "repo")
        , shell([this](std::string const&, std::string const& event, Json const& payload) { on_event(event, payload); })
        , app(shell)
    {
        (void)log_open(tmp / "logs" / "brambletide.log");
        std::filesystem::create_directories(repo);
        std::filesystem::create_directories(outside);
        init_repo(repo);
        phone = std::make_shared<PhoneService>();
        phone_sessions_set(*phone->gateway, Json::array(), { ws.string() });
        app.provide(phone);
        std::filesystem::create_directories(tmp / "turns");
        turns = std::make_shared<TurnStore>(tmp / "turns");
        app.provide(turns);
    }
    ~ActionRig() { log_close_for_tests(); }

    static void init_repo(std::filesystem::path const& dir)
    {
        git(dir, { "init", "-q" });
        git(dir, { "config", "user.name", "Test Person" });
        git(dir, { "config", "user.email", "test@example.com" });
        git(dir, { "config", "commit.gpgsign", "false" });
        write_text(dir / "a.txt", "one\n");
        git(dir, { "add", "a.txt" });
        git(dir, { "commit", "-q", "-m", "first" });
    }

    void answer_with(Page p)
    {
        std::lock_guard lock(mutex);
        page = std::move(p);
    }
    std::vector<Json> requests()
    {
        std::lock_guard lock(mutex);
        return asked;
    }

    // Runs the action as the gateway does, and waits for its answer.
    Result<Json> run(std::string const& name, Json const& args = Json::object())
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        phone_action_run(&app, name, args, [answer](Result<Json> r) { answer->set_value(std::move(r)); });
        return future.get();
    }
    std::string log() const { return read_text(tmp / "logs" / "brambletide.log"); }

private:
    void on_event(std::string const& event, Json const& payload)
    {
        if (event != "phone-do")
            return;
        Page p;
        {
            std::lock_guard lock(mutex);
            asked.push_back(payload);
            p = page;
        }
        if (!p)
            return;
        auto [ok, result] = p(payload["cmd"].get<std::string>(), payload["args"]);
        auto id = payload["id"].get<uint64_t>();
        // The page answers later, from its own thread, as the window's command would.
        (void)spawn_named_thread("page", [id, ok = ok, result = result]() mutable { window_asks_answer(id, ok, std::move(result)); });
    }
};

inline std::string error_of(Result<Json> const& r)
{
    return r.is_error() ? r.error().sentence() : std::string();
}
