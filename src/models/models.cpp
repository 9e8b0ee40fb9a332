#include "models/models.h"

#include "base/files.h"

#include <fmt/format.h>

namespace {

std::optional<std::vector<Entry>> read_entries(std::filesystem::path const& data_dir)
{
    auto store = read_json_file(data_dir / "models.json");
    if (!store || !store->is_object())
        return std::nullopt;
    auto it = store->find("entries");
    if (it == store->end() || !it->is_array())
        return std::nullopt;
    std::vector<Entry> entries;
    for (auto const& value : *it) {
        if (!value.is_object())
            return std::nullopt;
        Entry entry;
        entry.id = json_text(value, "id");
        entry.name = json_text(value, "name");
        entry.kind = json_string(value, "kind").value_or("anthropic");
        entry.address = json_text(value, "address");
        entry.key = json_string(value, "key");
        if (auto models = value.find("models"); models != value.end() && models->is_array()) {
            for (auto const& m : *models) {
                if (!m.is_object())
                    continue;
                Model model;
                model.id = json_text(m, "id");
                if (auto c = m.find("context"); c != m.end() && c->is_number_unsigned() && c->get<uint64_t>() <= UINT32_MAX)
                    model.context = c->get<uint32_t>();
                entry.models.push_back(std::move(model));
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}

Result<Entry> model_entry_find(std::filesystem::path const& data_dir, std::string const& entry_id)
{
    if (auto entries = read_entries(data_dir)) {
        for (auto const& entry : *entries)
            if (entry.id == entry_id)
                return entry;
    }
    return Error("That model entry is not there any more.");
}

ModelEnv model_env_unchecked(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key)
{
    ModelEnv env;
    env.settings = Json::object();
    env.settings["ANTHROPIC_BASE_URL"] = entry.address;
    for (auto const* name : { "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
             "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL" })
        env.settings[name] = model_id;
    env.settings["ANTHROPIC_API_KEY"] = "";
    env.settings["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env.settings["API_TIMEOUT_MS"] = "900000";
    for (auto const& model : entry.models)
        if (model.id == model_id && model.context)
            env.settings["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(*model.context);
    env.secret.emplace_back("ANTHROPIC_AUTH_TOKEN", opened_key.value_or("none"));
    return env;
}

Result<ModelEnv> model_env(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key)
{
    if (entry.kind == "openai")
        return Error(fmt::format("{} answers in the OpenAI format: Claude Code needs the Anthropic one. A gateway such as LiteLLM gives it.", entry.name));
    bool listed = false;
    for (auto const& model : entry.models)
        listed = listed || model.id == model_id;
    if (!listed)
        return Error(fmt::format("{} does not list {}.", entry.name, model_id));
    return model_env_unchecked(entry, model_id, opened_key);
}
