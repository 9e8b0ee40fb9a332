/*
 * Lists, saves and deletes session templates straight on disk, keeping nothing in memory between
 * calls. Listing loads each file anew and leaves out those that do not parse. Saving makes the id
 * from the name, looks through that same list for a clash and then writes the file whole; deleting
 * checks the id's characters before it becomes a path.
 */
#include "jobs/templates.h"

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jobs/jobs.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Applied on load as well as on save, so a file edited by hand stays within 1 to 4 too: 0 gives 1
// and 9 gives 4.
uint64_t clamp_tries(uint64_t t)
{
    return t == 0 ? 1 : std::min<uint64_t>(t, 4);
}

std::string lower_unicode(std::string const& s)
{
    // ASCII and the Latin, Greek and Cyrillic letters that have a simple lower-case form.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_len_at(s, i);
        if (len <= 1) {
            char c = s[i];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            i += 1;
            continue;
        }
        // The mask keeps the payload bits of the lead byte. For "É" (C3 89) the length is 2 and
        // the mask 0x1f, which leaves 3; the next byte adds 9, giving 0xc9, and the step below
        // makes it 0xe9, "é".
        uint32_t cp = static_cast<unsigned char>(s[i]) & (0xff >> (len + 1));
        for (size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        // 0xd7 is the multiplication sign and 0x3a2 is unassigned; both lie inside ranges of
        // capitals but have no lower-case form.
        if ((cp >= 0xc0 && cp <= 0xde && cp != 0xd7) || (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2))
            cp += 0x20;
        else if (cp >= 0x410 && cp <= 0x42f)
            cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40f)
            cp += 0x50;
        else if (cp >= 0x100 && cp <= 0x17f && cp % 2 == 0 && cp != 0x130 && cp != 0x138)
            cp += 1;
        utf8_append(out, cp);
        i += len;
    }
    return out;
}

std::string quote_text(std::string const& text)
{
    return json_quote(text);
}

// Neither a dot nor a slash passes, so an id cannot lead to a path outside the templates folder.
bool id_ok(std::string const& id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<Template> template_file_load(fs::directory_entry const& entry)
{
    auto name = entry.path().filename().string();
    // A file called just ".json" would have an empty id, hence more than 5 characters.
    if (name.size() <= 5 || !name.ends_with(".json"))
        return std::nullopt;
    auto text = read_whole_file(entry.path());
    if (text.is_error() || !is_valid_utf8(text.value()))
        return std::nullopt;
    std::string_view body = text.value();
    while (body.starts_with("\xef\xbb\xbf"))
        body.remove_prefix(3);
    auto parsed = json_parse_strict(body);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const& j = parsed.value();
    Template t;
    // A missing key fails only when it is required; otherwise the field keeps its default. A key
    // that is there with another type, null included, fails even when optional.
    auto text_key = [&](char const* key, std::string& out, bool required) {
        auto it = j.find(key);
        if (it == j.end())
            return !required;
        if (!it->is_string())
            return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_key("name", t.name, true) || !text_key("folder", t.folder, true) || !text_key("prompt", t.prompt, false)
        || !text_key("model", t.model, false) || !text_key("mode", t.mode, false))
        return std::nullopt;
    if (auto it = j.find("worktree"); it != j.end()) {
        if (!it->is_boolean())
            return std::nullopt;
        t.worktree = it->get<bool>();
    }
    if (auto it = j.find("tries"); it != j.end()) {
        // A negative or fractional number refuses the whole file, while a large whole one such as
        // 7 is merely clamped to 4 below.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
            return std::nullopt;
        t.tries = it->get<uint64_t>();
    }
    t.tries = clamp_tries(t.tries);
    // The id comes from the file name alone; an "id" key inside the file is ignored.
    t.id = name.substr(0, name.size() - 5);
    return t;
}

std::string system_text(std::error_code const& ec)
{
    return ec.message();
}

}

Json template_json(Template const& t)
{
    return Json { { "id", t.id }, { "name", t.name }, { "folder", t.folder }, { "prompt", t.prompt }, { "model", t.model },
        { "mode", t.mode }, { "worktree", t.worktree }, { "tries", t.tries } };
}

std::string template_id_from_name(std::string const& name)
{
    std::string out;
    bool gap = false;
    for (char c : trim(name)) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (digit || letter) {
            // A dash is written only when a letter or digit follows a gap, so runs collapse and
            // none stands at either end. Bytes outside ASCII count as gaps: "Über uns" gives
            // "ber-uns".
            if (gap && !out.empty())
                out += '-';
            gap = false;
            out += letter && c <= 'Z' ? static_cast<char>(c + 32) : c;
        } else {
            gap = true;
        }
    }
    // The text is plain ASCII here, so the cut splits no character, but it may fall just after a
    // dash, which the loop below removes.
    if (out.size() > 60)
        out.resize(60);
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // Names without one ASCII letter or digit all share this id, so template_save refuses the
    // second of them.
    return out.empty() ? "template" : out;
}

std::vector<Template> templates_list(fs::path const& data_dir)
{
    std::vector<Template> out;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "templates", ec);
    // Before the first save there is no folder, which reads as no templates and not as an error.
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (auto t = template_file_load(*it))
            out.push_back(std::move(*t));
    }
    std::stable_sort(out.begin(), out.end(), [](Template const& a, Template const& b) { return lower_unicode(a.name) < lower_unicode(b.name); });
    return out;
}

Result<std::string> template_save(fs::path const& data_dir, Template t)
{
    auto name = trim(t.name);
    if (name.empty())
        return Error("give the template a name");
    if (trim(t.folder).empty())
        return Error("a template needs a folder");
    auto dir = data_dir / "templates";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return Error(system_text(ec));
    // The id in `t` is not used: a template saved under a new name gets a new file, and the old
    // one stays.
    auto id = template_id_from_name(name);
    // Saving again under the same name replaces the template; another name that happens to
    // make the same id would silently replace a different template, so it is refused.
    for (auto const& other : templates_list(data_dir)) {
        if (other.id == id && trim(other.name) != name)
            return Error(fmt::format("the template {} already has the file name {}; give this one another name", quote_text(other.name), quote_text(id)));
    }
    Json file = Json::object();
    file["tries"] = clamp_tries(t.tries);
    file["name"] = name;
    file["folder"] = t.folder;
    file["prompt"] = t.prompt;
    file["model"] = t.model;
    file["mode"] = t.mode;
    file["worktree"] = t.worktree;
    auto written = write_file_atomic(dir / (id + ".json"), json_pretty(file) + "\n", Durability::Flush);
    if (written.is_error())
        return written.release_error();
    return id;
}

Result<void> template_delete(fs::path const& data_dir, std::string const& id)
{
    if (!id_ok(id))
        return Error("bad template id " + quote_text(id));
    auto path = data_dir / "templates" / (id + ".json");
    if (::unlink(path.c_str()) != 0) {
        // A name too long for the file system cannot belong to a stored template, so it is
        // reported as gone too.
        if (errno == ENOENT || errno == ENAMETOOLONG)
            return Error(TEMPLATE_GONE_SENTENCE);
        return errno_error(errno);
    }
    return {};
}
