#include "shell/gtk/gtk_guard.h"

#include "base/applog.h"

#include <exception>
#include <string>

void guard_log_escaped(char const* where) noexcept
{
    try {
        std::string what = "an unknown exception";
        try {
            throw;
        } catch (std::exception const& e) {
            what = e.what();
        } catch (...) {
        }
        app_log("ERROR", std::string("the window shell caught an exception in ") + where + ": " + what);
    } catch (...) {
        // Logging itself failed (no memory): nothing more can be done here.
    }
}
