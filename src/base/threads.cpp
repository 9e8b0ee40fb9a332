#include "base/threads.h"

#include "base/text.h"

#include <pthread.h>

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg)
{
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_thread_name(start->name);
    try {
        start->body();
    } catch (...) {
        // A thread's body reports its own failures; nothing may escape into the runtime.
    }
    return nullptr;
}

}

void set_thread_name(std::string const& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Result<void> spawn_named_thread(std::string const& name, std::function<void()> body)
{
    auto* start = new Start { name, std::move(body) };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return Error(errno_text(rc));
    }
    return {};
}
