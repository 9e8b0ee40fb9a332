/*
 * Keeps the project's record, .vorn/project.json, and the text helpers for names. A change goes
 * through vorn_record_change, which takes the project lock, reads and checks the record, lets the
 * caller edit it and writes it back before the lock is released. ProjectLock offers two ways to
 * wait with one shared time limit: take blocks the thread, and when_taken tries again from a
 * timer. A thread whose caller already holds the lock says so with ProjectLock::Adopted. The
 * character functions use ICU and share one idea of letters and lower case, on which folder and
 * launcher names are built.
 */
#include "vorn/project.h"

#include "base/files.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "claude/trust.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <cerrno>
#include <thread>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <utility>
#include <unistd.h>

namespace fs = std::filesystem;


namespace {

// Atomic because the limit can be set while other threads start to wait. A wait already running
// keeps the deadline it worked out at its start.
std::atomic<std::chrono::milliseconds::rep> g_lock_wait_ms { 10000 };
constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

std::chrono::milliseconds lock_wait()
{
    return std::chrono::milliseconds(g_lock_wait_ms.load());
}

}

void vorn_set_lock_wait(std::chrono::milliseconds wait)
{
    g_lock_wait_ms = wait.count();
}

bool is_model_word(std::string_view word)
{
    return word == "auto" || word == "opus" || word == "sonnet" || word == "haiku" || word == "default";
}

fs::path vorn_project_path(fs::path const& folder)
{
    return folder / ".vorn" / "project.json";
}

// Any file system error counts as no project. The file is only looked for, not read, so a damaged
// record still makes a project.
bool is_vorn_project(fs::path const& folder)
{
    std::error_code ec;
    return fs::is_regular_file(vorn_project_path(folder), ec);
}

ReadRules vorn_file_rules(fs::path const& folder, uint64_t cap)
{
    ReadRules rules;
    rules.cap = cap;
    rules.follow_links = true;
    rules.within = folder;
    return rules;
}

Result<void> vorn_folder_inside(fs::path const& folder)
{
    auto dot = folder / ".vorn";
    std::error_code ec;
    // A plain folder, or none at all, passes at once; only a link has to be resolved.
    if (!fs::is_symlink(fs::symlink_status(dot, ec)))
        return {};
    auto root = fs::weakly_canonical(folder, ec);
    auto real = fs::weakly_canonical(dot, ec);
    // For a project at /p, a link to /p/state gives "state" and passes. One to /q gives "../q" and
    // one to /p itself gives ".", and both are refused.
    auto rel = real.lexically_relative(root);
    if (ec || rel.empty() || rel.begin()->string() == ".." || rel == ".")
        return Error("The project's .vorn folder is a link leading outside the project; it was left alone.");
    return {};
}

// Keeps two failures apart: a record that is missing, unreadable or not UTF-8 means no project,
// while one that is not JSON or has a member of the wrong type is damaged.
Result<Json> vorn_project_read(fs::path const& folder)
{
    auto path = vorn_project_path(folder);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return Error(NOT_A_PROJECT);
    TRY(vorn_folder_inside(folder));
    auto text = read_whole_file(path, vorn_file_rules(folder, STATE_FILE_CAP));
    if (text.is_error() || !is_valid_utf8(text.value()))
        return Error(NOT_A_PROJECT);
    auto value = json_parse(text.value());
    if (!value || !vorn_record_whole(*value))
        return Error(PROJECT_DAMAGED);
    return std::move(*value);
}

namespace {

// An object whose members of these names each pass the test.
bool members_are(Json const& value, std::initializer_list<std::string_view> names, bool (*test)(Json const&))
{
    if (!value.is_object())
        return false;
    for (auto name : names) {
        auto it = value.find(name);
        // A missing member passes; only one that is present must have the right type.
        if (it != value.end() && !test(*it))
            return false;
    }
    return true;
}

}

// Checks types, not completeness: {} passes, and so does a key not listed here, which lets a
// record with additional members be read and written back. {"version": "1"} fails, as the number
// is a text. Under "approved" the three named members must be whole numbers of zero or more. A new
// key that other code reads by type belongs in this list.
bool vorn_record_whole(Json const& record)
{
    if (!record.is_object())
        return false;
    auto texts = [](Json const& v) {
        if (!v.is_array())
            return false;
        for (auto const& item : v)
            if (!item.is_string())
                return false;
        return true;
    };
    for (auto const& [key, v] : record.items()) {
        bool ok = true;
        if (key == "version")
            ok = v.is_number_integer();
        else if (key == "name" || key == "created" || key == "model")
            ok = v.is_string();
        else if (key == "autoBuild")
            ok = v.is_boolean();
        else if (key == "acknowledged")
            ok = texts(v);
        else if (key == "approved")
            ok = members_are(v, { "idea", "plan", "check" }, [](Json const& at) { return at.is_number_unsigned(); });
        else if (key == "last")
            ok = members_are(v, { "step", "text" }, [](Json const& words) { return words.is_string(); });
        if (!ok)
            return false;
    }
    return true;
}

Result<void> json_write_pretty(fs::path const& path, Json const& value)
{
    auto written = write_file_atomic(path, json_pretty(value) + "\n", Durability::Flush);
    if (written.is_error())
        return Error(fmt::format("could not write {}: {}", path.string(), written.error().sentence()));
    return {};
}

namespace {

// The folder whose lock this thread's caller already holds. It is kept per thread, so other
// threads still wait for the lock.
thread_local std::optional<fs::path> t_adopted;

// The lock file, made on the project's first lock (with .vorn/.gitignore keeping it out of
// git; an ignore file of the project's own is left as it is).
Result<UniqueFd> lock_file_of(fs::path const& folder)
{
    TRY(vorn_folder_inside(folder));
    auto path = folder / ".vorn" / ".lock";
    auto opened = open_lock_file(path);
    if (opened.is_error())
        return Error(fmt::format("could not lock {}: {}", path.string(), opened.error().sentence()));
    // Written only by the call that created the lock file. The result is ignored, since the lock
    // works without the ignore file.
    if (opened.value().created)
        (void)write_file_if_missing(folder / ".vorn" / ".gitignore", ".lock\n");
    return std::move(opened.value().fd);
}

}

// The value before is kept and put back by the destructor, so these scopes can be nested. Both
// have to run on the same thread, because the value belongs to it.
ProjectLock::Adopted::Adopted(fs::path folder)
    : m_before(std::exchange(t_adopted, std::move(folder)))
{
}

ProjectLock::Adopted::~Adopted()
{
    t_adopted = std::move(m_before);
}

Result<ProjectLock> ProjectLock::take(fs::path const& folder)
{
    // Returns a lock without a file, so releasing it leaves the caller's real lock in place. The
    // paths are compared as written: /a/p and /a/p/ do not match, and the second would wait for
    // the lock.
    if (t_adopted && *t_adopted == folder)
        return ProjectLock(UniqueFd());
    auto held = TRY(lock_file_of(folder));
    auto const deadline = std::chrono::steady_clock::now() + lock_wait();
    while (true) {
        auto taken = try_lock_exclusive(held);
        if (taken.is_error())
            return Error(fmt::format("could not lock {}: {}", (folder / ".vorn" / ".lock").string(), taken.error().sentence()));
        if (taken.value())
            return ProjectLock(std::move(held));
        // Tested after the attempt, so even a limit of zero gives one try. With the starting
        // values, 10000 ms in steps of 50 ms, that is about 200 tries.
        if (std::chrono::steady_clock::now() >= deadline)
            return Error(LOCK_BUSY);
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

// The state of one wait that does not block. The timer's callback shares ownership of it, which
// keeps the open file alive between two tries.
struct ProjectLock::Waiting {
    UniqueFd fd;
    fs::path folder;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Result<ProjectLock>)> then;
};

// then is called once, with the lock or with an error. That may happen before this function
// returns, when the lock is free or its file cannot be opened, so a caller must not rely on it
// running later. Adopted has no effect here.
void ProjectLock::when_taken(fs::path const& folder, std::function<void(Result<ProjectLock>)> then)
{
    auto fd = lock_file_of(folder);
    if (fd.is_error()) {
        then(fd.release_error());
        return;
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->fd = fd.release_value();
    waiting->folder = folder;
    waiting->deadline = std::chrono::steady_clock::now() + lock_wait();
    waiting->then = std::move(then);
    poll(std::move(waiting));
}

void ProjectLock::poll(std::shared_ptr<Waiting> waiting)
{
    auto taken = try_lock_exclusive(waiting->fd);
    if (taken.is_error()) {
        waiting->then(Error(fmt::format("could not lock {}: {}", (waiting->folder / ".vorn" / ".lock").string(), taken.error().sentence())));
        return;
    }
    if (taken.value()) {
        // The file moves into the lock, so the lock outlives this wait and ends with the object
        // given to then.
        waiting->then(ProjectLock(std::move(waiting->fd)));
        return;
    }
    if (std::chrono::steady_clock::now() >= waiting->deadline) {
        waiting->then(Error(LOCK_BUSY));
        return;
    }
    Runtime::instance().after(LOCK_POLL, [waiting] { poll(waiting); });
}

// change must keep the types vorn_record_whole expects: the result is not checked before it is
// written, and the next read would refuse it as damaged.
Result<void> vorn_record_change(fs::path const& folder, std::function<void(Json&)> const& change)
{
    // Tested before the lock, because taking it can create files under .vorn.
    if (!is_vorn_project(folder))
        return Error(NOT_A_PROJECT);
    auto lock = TRY(ProjectLock::take(folder));
    // Read only once the lock is held. A record read earlier could miss another writer's change,
    // and the write below would then undo it.
    auto record = TRY(vorn_project_read(folder));
    change(record);
    return json_write_pretty(vorn_project_path(folder), record);
}

// ASCII is decided without ICU. Beyond it, every kind of number counts as a digit, so a
// superscript two is kept in a name.
bool is_letter_or_digit(uint32_t cp)
{
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string nfc_text(std::string_view text)
{
    std::vector<UChar> in;
    in.reserve(text.size());
    for (auto cp : code_points(text)) {
        UChar pair[2];
        int32_t len = 0;
        U16_APPEND_UNSAFE(pair, len, static_cast<UChar32>(cp));
        in.insert(in.end(), pair, pair + len);
    }
    UErrorCode err = U_ZERO_ERROR;
    auto const* nfc = unorm2_getNFCInstance(&err);
    // With at most INT32_MAX / 4 units (536870911), three times that plus 16 is 1610612749, which
    // still fits the 32-bit lengths ICU takes. When ICU fails, the text comes back as it was.
    if (U_FAILURE(err) || in.size() > INT32_MAX / 4)
        return std::string(text);
    // Composition never lengthens a text by more than a few times, and rarely at all.
    std::vector<UChar> out(in.size() * 3 + 16);
    auto n = unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()), &err);
    if (U_FAILURE(err))
        return std::string(text);
    std::string composed;
    composed.reserve(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(out.data(), i, n, c);
        utf8_append(composed, static_cast<uint32_t>(c));
    }
    return composed;
}

std::string lower_unicode(std::string_view text)
{
    auto cps = code_points(text);
    std::string out;
    for (size_t i = 0; i < cps.size(); ++i)
        out += lower_char_in(cps, i);
    return out;
}

// Takes the whole text because a capital sigma depends on its neighbours; any other character is
// mapped alone. at must be a valid index.
std::string lower_char_in(std::vector<uint32_t> const& text, size_t at)
{
    auto cp = text[at];
    std::string out;
    if (cp < 0x80) {
        utf8_append(out, cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return out;
    }
    if (cp == 0x3A3) {
        // Capital sigma ends a word as final sigma: a cased letter before it and none after
        // it, looking past the characters that case ignores.
        auto cased = [&](size_t i) { return u_hasBinaryProperty(static_cast<UChar32>(text[i]), UCHAR_CASED) != 0; };
        auto ignorable = [&](size_t i) { return u_hasBinaryProperty(static_cast<UChar32>(text[i]), UCHAR_CASE_IGNORABLE) != 0; };
        bool before = false;
        // Counts down with an unsigned index: the test comes before the decrement takes effect, so
        // at 0 the loop does not run.
        for (size_t i = at; i-- > 0;) {
            if (ignorable(i))
                continue;
            before = cased(i);
            break;
        }
        bool after = false;
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (ignorable(i))
                continue;
            after = cased(i);
            break;
        }
        // The last letter of ΟΔΟΣ has a letter before it and none after, so it becomes ς (0x3C2).
        // A Σ standing alone or at the start of a word becomes σ (0x3C3).
        utf8_append(out, before && !after ? 0x3C2 : 0x3C3);
        return out;
    }
    // The full mapping of one character, which may give more than one (capital I with a dot
    // gives i and a combining dot), the same in every language.
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(cp));
    UChar low[8];
    UErrorCode err = U_ZERO_ERROR;
    auto n = u_strToLower(low, 8, src, len, "", &err);
    // A character that cannot be mapped is kept unchanged, not dropped.
    if (U_FAILURE(err) || n > 8) {
        utf8_append(out, cp);
        return out;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(low, i, n, c);
        utf8_append(out, static_cast<uint32_t>(c));
    }
    return out;
}

// Finds the codes below 0x20, which include tab and line break, and those from 0x7F to 0x9F.
bool has_control(std::string_view text)
{
    for (auto cp : code_points(text))
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return true;
    return false;
}

bool setting_name_ok(std::string_view name)
{
    // The empty name is refused first, so name[0] is read only when there is one. "API_KEY2"
    // passes; "2FA", "_KEY" and "Api" do not.
    if (name.empty() || name.size() > 64 || name[0] < 'A' || name[0] > 'Z')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}
