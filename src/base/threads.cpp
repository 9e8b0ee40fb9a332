#include "base/threads.h"

#include "base/applog.h"
#include "base/text.h"

#include <exception>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

void run(std::string const& name, ThreadBody& body)
{
    if (!name.empty())
        set_thread_name(name);
    try {
        body();
    } catch (std::exception const& e) {
        app_log("WARN", "thread " + name + " ended by an exception: " + e.what());
    } catch (...) {
        app_log("WARN", "thread " + name + " ended by an exception");
    }
}

Result<void> start(std::string name, ThreadBody body)
{
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable { run(name, body); }).detach();
    } catch (std::system_error const& e) {
        return Error(errno_text(e.code().value()));
    }
    return {};
}

}

void set_thread_name(std::string const& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Result<void> spawn_named_thread(std::string const& name, ThreadBody body)
{
    return start(name, std::move(body));
}

Result<void> spawn_unnamed_thread(ThreadBody body)
{
    return start({}, std::move(body));
}
