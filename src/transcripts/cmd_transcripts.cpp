/*
 * Answers the page's commands about past sessions and their transcripts. Each body takes its
 * arguments from the Call, passes them with the Claude projects folder to a reader or search
 * function, and wraps the result as a JSON Answer. A failed argument leaves through TRY before any
 * transcript is read. bind_transcripts_commands ties the bodies to their command names.
 */
#include "transcripts/cmd_transcripts.h"

#include "app/dispatcher.h"
#include "claude/paths.h"
#include "transcripts/digest.h"
#include "transcripts/readers.h"
#include "transcripts/search.h"
#include "transcripts/transcripts.h"
#include "transcripts/workspaces.h"

#include <algorithm>

namespace {

// Every body here runs on the blocking pool (the table's class), decoding included.

Reply past_sessions_cmd(Call const& call)
{
    auto limit = TRY(call.opt<uint64_t>("limit")).value_or(300);
    Json out = Json::array();
    for (auto const& s : past_sessions(claude_projects_dir(), static_cast<size_t>(limit)))
        out.push_back(session_summary_json(s));
    return Answer(out);
}

Reply project_folders_cmd(Call const&)
{
    Json out = Json::array();
    for (auto const& p : project_folders(claude_projects_dir()))
        out.push_back(p);
    return Answer(out);
}

// A session without a transcript gives an empty digest rather than an error. The digest's shells
// are stored under the session in that case too, so this command changes shared state besides
// answering.
Reply session_digest_cmd(Call const& call)
{
    auto session = TRY(call.need<std::string>("session"));
    auto path = transcript_path(claude_projects_dir(), session);
    auto digest = path ? digest_build(*path) : SessionDigest {};
    session_shells_store(session, digest.shells);
    return Answer(session_digest_json(digest));
}

Reply session_reply_cmd(Call const& call)
{
    // Read outside the try block, so a missing or wrong argument is still reported as an error and
    // not as a null reply.
    auto session = TRY(call.need<std::string>("session"));
    // A reader that dies answers as a reply that is not there.
    try {
        auto reply = session_reply(claude_projects_dir(), session);
        return Answer(reply ? Json(*reply) : Json(nullptr));
    } catch (...) {
        return Answer(Json(nullptr));
    }
}

// Takes a path where session_reply_cmd takes a session, and has no catch of its own: null here
// means that last_reply found nothing.
Reply last_reply_cmd(Call const& call)
{
    auto path = TRY(call.need<std::string>("path"));
    auto reply = last_reply(claude_projects_dir(), path);
    return Answer(reply ? Json(*reply) : Json(nullptr));
}

Reply session_plan_cmd(Call const& call)
{
    auto session = TRY(call.need<std::string>("session"));
    return Answer(session_plan(claude_projects_dir(), session));
}

Reply session_media_cmd(Call const& call)
{
    auto session = TRY(call.need<std::string>("session"));
    auto limit = TRY(call.opt<uint64_t>("limit"));
    // Without a limit the cap is 8; a given one is held to 24, so 5 stays 5 and 100 becomes 24.
    // The minimum is taken in 64 bits, before the cast to size_t.
    size_t cap = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, 24)) : 8;
    return Answer(session_media(claude_projects_dir(), session, cap));
}

Reply sessions_touching_cmd(Call const& call)
{
    auto query = TRY(call.need<std::string>("query"));
    // 60 is a default and not a ceiling: a larger limit from the caller is passed on as it is,
    // unlike in session_media_cmd.
    auto limit = TRY(call.opt<uint64_t>("limit")).value_or(60);
    return Answer(sessions_touching(claude_projects_dir(), query, static_cast<size_t>(limit)));
}

Reply transcript_search_cmd(Call const& call)
{
    auto query = TRY(call.need<std::string>("query"));
    auto limit = TRY(call.opt<uint64_t>("limit")).value_or(60);
    return Answer(transcript_search(claude_projects_dir(), query, static_cast<size_t>(limit)));
}

}

// The strings are the names a caller uses, so renaming one here breaks its callers, while the
// functions can be renamed freely.
void bind_transcripts_commands(CommandRegistry& registry)
{
    registry.bind("past_sessions", past_sessions_cmd);
    registry.bind("project_folders", project_folders_cmd);
    registry.bind("session_digest", session_digest_cmd);
    registry.bind("session_reply", session_reply_cmd);
    registry.bind("last_reply", last_reply_cmd);
    registry.bind("session_plan", session_plan_cmd);
    registry.bind("session_media", session_media_cmd);
    registry.bind("sessions_touching", sessions_touching_cmd);
    registry.bind("transcript_search", transcript_search_cmd);
}
