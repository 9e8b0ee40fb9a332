/*
 * Turns a job's model text into a configured entry, then into what its run needs. The lookup
 * starts nothing. Preparing readies and leases a local server before the key is opened and the
 * environment built; releasing drops that lease by its key alone.
 */
#include "models/jobmodel.h"

#include "base/applog.h"
#include "jobs/secrets.h"
#include "models/localmodel.h"

#include <fmt/format.h>

std::optional<JobModelEntry> job_model_entry(std::filesystem::path const& data_dir, std::string const& model_text)
{
    auto text = unicode_trim(model_text);
    auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    // Only the first slash splits: "e1/org/m" gives entry "e1" and model "org/m".
    auto entry_id = text.substr(0, slash);
    auto model = text.substr(slash + 1);
    for (auto const& entry : models_store_read(data_dir).entries) {
        if (entry.id != entry_id || entry.kind != "anthropic")
            continue;
        for (auto const& m : entry.models)
            if (m.id == model)
                return JobModelEntry { entry, model };
        return std::nullopt;
    }
    return std::nullopt;
}

Result<JobModelRun> job_model_prepare(JobModelEntry const& found, std::string const& lease)
{
    auto const& entry = found.entry;
    if (auto lm = local_models()) {
        TRY(local_model_ensure(*lm, entry.id));
        // The lease marks an existing server record, so it must follow the ensure; for an entry
        // with no local file both do nothing.
        local_model_acquire(*lm, entry.id, lease);
    } else if (entry.local && !entry.local->file.empty()) {
        return Error("Local models are not ready yet.");
    }
    std::optional<std::string> key;
    if (entry.key) {
        auto opened = secret_open(*entry.key);
        // An error from here on leaves the lease held until the caller releases it.
        if (opened.is_error())
            return Error(fmt::format("The key of {} could not be read ({}). Enter it again.", entry.name, opened.error().sentence()));
        key = opened.release_value();
    }
    auto env = TRY(model_env(entry, found.model, key));
    Json settings = Json::object();
    settings["env"] = env.settings;
    return JobModelRun { found.model, json_compact(settings), env.secret };
}

void job_model_release(std::string const& lease)
{
    local_model_release(lease);
}
