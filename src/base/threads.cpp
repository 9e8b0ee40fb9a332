/*
 * Starts threads that run a ThreadBody, either detached or waited for by the caller. Both ways go
 * through run, which names the thread from inside and catches what the body throws, since an
 * exception leaving a thread would end the process.
 */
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
        // The closure owns the name and the body, so the detached thread needs nothing from this
        // stack after start returns.
        std::thread([name = std::move(name), body = std::move(body)]() mutable { run(name, body); }).detach();
    } catch (std::system_error const& e) {
        return Error(errno_text(e.code().value()));
    }
    return {};
}

}

void set_thread_name(std::string const& name)
{
    // Linux refuses a longer name outright, so without the cut the thread would keep its old one.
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

Result<void> run_named_thread_to_end(std::string const& name, size_t stack_bytes, ThreadBody body)
{
    struct Job {
        std::string name;
        ThreadBody body;
    } job { name, std::move(body) };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            run(j->name, j->body);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return Error(errno_text(rc));
    // The thread works on `job` through a pointer into this stack frame, so returning before the
    // join would leave it dangling.
    pthread_join(thread, nullptr);
    return {};
}
