#include "browser/hub.h"

#include "base/runtime.h"
#include "base/text.h"

BrowserHub::BrowserHub(std::filesystem::path data_dir, EventEmitter emitter)
    : m_data_dir(std::move(data_dir))
    , m_emitter(std::move(emitter))
{
}

std::string session_stem(std::string_view session_id)
{
    auto stem = session_file_stem(session_id, Underscore::Keep, 64);
    return stem.empty() ? "session" : stem;
}

void browser_end(std::shared_ptr<BrowserHub>, std::string, std::string, std::function<void()> done)
{
    // No session browser runs in this build, so there is nothing to close.
    Runtime::instance().spawn([done = std::move(done)] {
        if (done)
            done();
    });
}
