#pragma once

// Real git in temporary repositories, a data folder with the turn, history and edit stores,
// and the application log in the temporary folder so tests can read its lines.

#include "../git/git_fixture.h"

#include "base/applog.h"
#include "turns/edits.h"
#include "turns/history.h"
#include "turns/turns.h"

#include <memory>
#include <sstream>

struct TurnsRig {
    TempDir data;
    std::shared_ptr<TurnStore> turns;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<EditStore> edits;

    TurnsRig()
    {
        (void)log_open(data / "logs" / "brambletide.log");
        std::filesystem::create_directories(data / "turns");
        std::filesystem::create_directories(data / "history");
        turns = std::make_shared<TurnStore>(data / "turns");
        history = std::make_shared<HistoryStore>(data / "history", HistoryConfig {});
        edits = std::make_shared<EditStore>(data / "edits.json", std::map<std::string, Edit> {}, now_ms());
    }
    ~TurnsRig() { log_close_for_tests(); }

    std::string log() const { return read_text(data / "logs" / "brambletide.log"); }
    std::filesystem::path file_of(std::string const& key) const { return turns_file(turns->folder(), key); }
};

// The turn record of `list` with this id, or a default record with an empty id.
inline Turn turn_with_id(std::vector<Turn> const& list, std::string const& id)
{
    for (auto const& t : list)
        if (t.id == id)
            return t;
    return {};
}

inline std::vector<std::string> paths_of(std::vector<TurnFile> const& files)
{
    std::vector<std::string> out;
    for (auto const& f : files)
        out.push_back(f.status + " " + f.path);
    return out;
}

inline bool file_exists(std::filesystem::path const& p)
{
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}
