/*
 * Hands the paths to GIO one by one and stops at the first failure: those before it stay in the
 * trash, those after it are not tried.
 */
#include "platform/desktop_trash.h"

#include <gio/gio.h>

Result<void> desktop_trash(std::vector<std::filesystem::path> const& paths)
{
    for (auto const& path : paths) {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        bool moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (!moved) {
            std::string text = error ? error->message : "the trash refused it";
            if (error)
                g_error_free(error);
            return Error(text);
        }
    }
    return {};
}
