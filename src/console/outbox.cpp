#include "console/outbox.h"

#include "base/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <malloc.h>

namespace {

void put_le(std::string& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void set_le64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_record(std::string& frame, OutboxChunk const& chunk)
{
    std::string_view id = *chunk.session_id;
    if (id.size() > 65535)
        id = id.substr(0, 65535);
    put_le(frame, id.size(), 2);
    frame.append(id);
    put_le(frame, chunk.output.size(), 4);
    frame.append(chunk.output);
}

}

std::string outbox_empty_frame(uint64_t next)
{
    std::string frame;
    put_le(frame, next, 8);
    return frame;
}

Outbox::Outbox(std::chrono::milliseconds reader_gone)
    : Outbox(reader_gone, Pace {})
{
}

Outbox::Outbox(std::chrono::milliseconds reader_gone, Pace held)
    : m_reader_gone(reader_gone)
    , m_pace(held)
{
}

void Outbox::append_locked(std::string_view session_id, std::string_view output, bool skip_notice)
{
    auto load = m_untaken.find(session_id);
    if (load == m_untaken.end())
        load = m_untaken.emplace(std::string(session_id), Load {}).first;
    if (!skip_notice && m_tail_open && !m_chunks.empty() && *m_chunks.back().session_id == session_id
        && !m_chunks.back().skip_notice && m_chunks.back().position >= std::max(m_taken, m_sent)
        && m_chunks.back().output.size() + output.size() <= MERGE_LIMIT) {
        m_chunks.back().output.append(output);
    } else {
        // Consecutive chunks of one console share one copy of its id.
        std::shared_ptr<std::string const> id;
        for (auto it = m_chunks.rbegin(); it != m_chunks.rend() && it - m_chunks.rbegin() < 4; ++it) {
            if (*it->session_id == session_id) {
                id = it->session_id;
                break;
            }
        }
        if (!id)
            id = std::make_shared<std::string const>(session_id);
        // The chunk before can no longer grow: give back what its growth reserved, so
        // the memory held stays close to the bytes held.
        if (!m_chunks.empty() && m_chunks.back().output.capacity() > m_chunks.back().output.size() + m_chunks.back().output.size() / 4)
            m_chunks.back().output.shrink_to_fit();
        m_chunks.push_back(OutboxChunk { std::move(id), std::string(output), m_end++, skip_notice });
        m_tail_open = true;
        ++load->second.chunks;
    }
    load->second.bytes += output.size();
    m_untaken_bytes += output.size();
    m_total_bytes += output.size();
}

void Outbox::push(std::string_view session_id, std::string_view output)
{
    if (output.empty())
        return;
    bool held = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_held.find(session_id); it != m_held.end()) {
            held = true;
            auto& store = it->second;
            store.store.append(output);
            // Half of it goes at once, so a flood moves each byte it keeps about once.
            if (trim_store(store, m_pace.backlog, m_pace.backlog / 2))
                store.skipped = true;
            std::optional<std::chrono::steady_clock::time_point> due;
            release_locked(it->first, store, std::chrono::steady_clock::now(), false, due);
        } else {
            append_locked(session_id, output);
        }
        enforce_limits();
    }
    notify();
    give_back(RELEASE_STEP);
    if (!held)
        wait_for_room(session_id);
}

bool Outbox::trim_store(Allowance& held, size_t limit, size_t keep)
{
    auto& store = held.store;
    if (store.size() <= limit)
        return false;
    size_t cut = store.size() - std::min(keep, limit);
    if (cut >= store.size()) {
        store.clear();
        return true;
    }
    // From the start of a line, when one begins soon after.
    auto line = store.find('\n', cut);
    if (line != std::string::npos && line - cut < 4096 && line + 1 < store.size())
        cut = line + 1;
    store.erase(0, cut);
    return true;
}

bool Outbox::release_locked(std::string const& session_id, Allowance& held, std::chrono::steady_clock::time_point now,
    bool all, std::optional<std::chrono::steady_clock::time_point>& due)
{
    bool moved = false;
    while (!held.store.empty()) {
        if (!all) {
            if (auto until = paced_until(held, now)) {
                due = due ? std::min(*due, *until) : *until;
                break;
            }
            // Past its share, the store waits for the reader to take what is queued.
            auto load = m_untaken.find(session_id);
            if (load != m_untaken.end() && (load->second.bytes >= SHARE_BYTES || load->second.chunks >= SHARE_CHUNKS))
                break;
        }
        if (held.skipped) {
            append_locked(session_id, SKIP_NOTICE, true);
            held.skipped = false;
        }
        size_t n = std::min(held.store.size(), MERGE_LIMIT);
        append_locked(session_id, std::string_view(held.store).substr(0, n));
        held.store.erase(0, n);
        held.bytes -= static_cast<double>(n);
        moved = true;
    }
    if (held.store.empty() && held.store.capacity() > 65536)
        std::string().swap(held.store);
    return moved;
}

std::optional<std::chrono::steady_clock::time_point> Outbox::release_held()
{
    std::optional<std::chrono::steady_clock::time_point> due;
    bool moved = false;
    {
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, held] : m_held)
            moved = release_locked(id, held, now, false, due) || moved;
        if (moved)
            enforce_limits();
    }
    if (moved)
        notify();
    return due;
}

uint64_t Outbox::held_store_bytes() const
{
    std::lock_guard lock(m_mutex);
    uint64_t bytes = 0;
    for (auto const& [id, held] : m_held)
        bytes += held.store.size();
    return bytes;
}

void Outbox::give_back(uint64_t released)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_released == 0 || m_released < released)
            return;
        m_released = 0;
    }
    // Chunks are made on each console's reader thread, so their memory lies in many of the
    // allocator's arenas, which keep what is freed for later: hand it back to the system.
    ::malloc_trim(0);
}

void Outbox::reader_asked(std::vector<std::string> held)
{
    bool moved = false;
    bool let_go = false;
    {
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        m_last_ask = now;
        // A console held before keeps what it has spent; one newly held starts with a burst.
        std::map<std::string, Allowance, std::less<>> next;
        for (auto& id : held) {
            if (auto it = m_held.find(id); it != m_held.end())
                next.insert(m_held.extract(it));
            else
                next.emplace(std::move(id), Allowance { static_cast<double>(m_pace.burst), now, {}, false });
        }
        // A console let go of hands on the newest part of its store at once, after the notice
        // when the rest goes.
        std::optional<std::chrono::steady_clock::time_point> due;
        for (auto& [id, gone] : m_held) {
            if (gone.store.empty())
                continue;
            if (trim_store(gone, m_pace.shown, m_pace.shown)) {
                gone.skipped = true;
                // What of it still waits in the queue is older than the gap: it would only
                // scroll by before the console's screen as it is now, so it goes too, and one
                // notice marks both.
                if (drop_untaken_locked(id))
                    gone.skipped = false;
            }
            moved = release_locked(id, gone, now, true, due) || moved;
        }
        // What is left in m_held now are the consoles let go of: their output already in the
        // queue no longer waits to be gathered, so a poll gathering it must look again.
        let_go = !m_held.empty();
        m_held.swap(next);
        if (moved)
            enforce_limits();
    }
    if (moved || let_go)
        notify();
    // Consoles let go of go on at once.
    m_room.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> Outbox::paced_until(Allowance& allowance,
    std::chrono::steady_clock::time_point now)
{
    if (m_pace.rate == 0)
        return std::nullopt;
    double rate = static_cast<double>(m_pace.rate);
    if (now > allowance.at) {
        allowance.bytes = std::min(static_cast<double>(m_pace.burst),
            allowance.bytes + rate * std::chrono::duration<double>(now - allowance.at).count());
        allowance.at = now;
    }
    if (allowance.bytes >= 0)
        return std::nullopt;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(-allowance.bytes / rate))
        + std::chrono::milliseconds(1);
}

void Outbox::wait_for_room(std::string_view session_id)
{
    std::unique_lock lock(m_mutex);
    while (m_last_ask) {
        auto now = std::chrono::steady_clock::now();
        auto gone = *m_last_ask + m_reader_gone;
        if (now >= gone)
            return;
        auto until = gone;
        auto load = m_untaken.find(session_id);
        bool over_share = load != m_untaken.end() && (load->second.bytes > SHARE_BYTES || load->second.chunks > SHARE_CHUNKS);
        // A console held meanwhile stores what it writes instead of waiting.
        if (!over_share || m_held.contains(session_id))
            return;
        m_room.wait_until(lock, until);
    }
}

size_t Outbox::index_of(uint64_t position) const
{
    auto it = std::lower_bound(m_chunks.begin(), m_chunks.end(), position,
        [](OutboxChunk const& chunk, uint64_t p) { return chunk.position < p; });
    return static_cast<size_t>(it - m_chunks.begin());
}

void Outbox::take_until(uint64_t position)
{
    position = std::min(position, m_end);
    if (position <= m_taken)
        return;
    for (size_t i = index_of(m_taken); i < m_chunks.size() && m_chunks[i].position < position; ++i) {
        auto const& chunk = m_chunks[i];
        auto load = m_untaken.find(*chunk.session_id);
        if (load == m_untaken.end())
            continue;
        load->second.bytes -= std::min<uint64_t>(load->second.bytes, chunk.output.size());
        load->second.chunks -= std::min<uint64_t>(load->second.chunks, 1);
        m_untaken_bytes -= std::min<uint64_t>(m_untaken_bytes, chunk.output.size());
        if (load->second.chunks == 0)
            m_untaken.erase(load);
    }
    m_taken = position;
    enforce_limits();
    m_room.notify_all();
}

void Outbox::enforce_limits()
{
    // Output already taken goes first, oldest first; past the limits, and past what a
    // lagging second reader could still want.
    auto over = [&] { return m_total_bytes > TOTAL_LIMIT || m_chunks.size() > CHUNK_LIMIT; };
    while (m_chunks.size() > 1 && m_chunks.front().position < m_taken
        && (over() || m_total_bytes - m_untaken_bytes > TAKEN_LIMIT)) {
        m_total_bytes -= m_chunks.front().output.size();
        m_released += m_chunks.front().output.size();
        m_chunks.pop_front();
    }
    // Then the console holding the most output not yet taken lets its oldest go. Each time
    // an eighth of the limit more than needed goes, so a flood costs one pass now and then.
    if (m_total_bytes > TOTAL_LIMIT)
        while (m_total_bytes > TOTAL_LIMIT && shed(Measure::Bytes, m_total_bytes - (TOTAL_LIMIT - TOTAL_LIMIT / 8))) { }
    if (m_chunks.size() > CHUNK_LIMIT)
        while (m_chunks.size() > CHUNK_LIMIT && shed(Measure::Chunks, m_chunks.size() - (CHUNK_LIMIT - CHUNK_LIMIT / 8))) { }
}

bool Outbox::shed(Measure measure, uint64_t need)
{
    // The console holding the most goes first; one whose output is all within its newest
    // KEEP_NEWEST bytes gives nothing, and the next one is asked.
    std::vector<std::pair<uint64_t, std::string const*>> order;
    for (auto const& [id, load] : m_untaken) {
        uint64_t amount = measure == Measure::Bytes ? load.bytes : load.chunks;
        if (amount > 0)
            order.emplace_back(amount, &id);
    }
    std::sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    for (auto const& [amount, id] : order)
        if (shed_console(std::string(*id), measure, need, KEEP_NEWEST))
            return true;
    // Every console's output is its newest (many consoles, or a few writing a byte at a time):
    // the limits still hold, the heaviest giving up what it keeps.
    return !order.empty() && shed_console(std::string(*order.front().second), measure, need, 0);
}

bool Outbox::drop_untaken_locked(std::string const& session_id)
{
    if (m_untaken.find(session_id) == m_untaken.end() || m_chunks.empty())
        return false;
    shed_console(session_id, Measure::Bytes, UINT64_MAX, 0);
    // The notice stands for the gap only when nothing of the console follows it.
    size_t const from = index_of(std::max(m_taken, m_sent));
    for (size_t i = m_chunks.size(); i-- > from;)
        if (*m_chunks[i].session_id == session_id)
            return m_chunks[i].skip_notice;
    return false;
}

bool Outbox::shed_console(std::string const& id, Measure measure, uint64_t need, size_t keep)
{
    auto& load = m_untaken.find(id)->second;

    // One pass over the chunks not yet in any frame (a chunk in a frame on its way would take
    // the notice with it past the reader): the console's oldest chunk becomes (or already is)
    // the notice, and its following chunks go until enough has gone. The newest chunk of the
    // queue stays, whoever's it is, and so do the console's chunks that hold its newest `keep`
    // bytes: what the program wrote last is what the console must end on.
    size_t const from = index_of(std::max(m_taken, m_sent));
    size_t const last = m_chunks.size() - 1;
    size_t kept_from = m_chunks.size();
    for (size_t i = m_chunks.size(), newest = 0, chunks = 0; keep > 0 && i-- > from && newest < keep && chunks < KEEP_NEWEST_CHUNKS;)
        if (*m_chunks[i].session_id == id) {
            newest += m_chunks[i].output.size();
            ++chunks;
            kept_from = i;
        }
    size_t write = from;
    bool noticed = false;
    uint64_t freed = 0;
    uint64_t freed_bytes = 0;
    uint64_t freed_chunks = 0;
    for (size_t read = from; read < m_chunks.size(); ++read) {
        auto& chunk = m_chunks[read];
        bool mine = read != last && read < kept_from && freed < need && *chunk.session_id == id;
        if (mine && !noticed) {
            noticed = true;
            if (!chunk.skip_notice) {
                auto size = chunk.output.size();
                chunk.output = std::string(SKIP_NOTICE);
                chunk.skip_notice = true;
                freed_bytes += size - std::min(size, chunk.output.size());
                m_total_bytes = m_total_bytes - size + chunk.output.size();
                if (measure == Measure::Bytes)
                    freed += size - std::min(size, chunk.output.size());
            }
        } else if (mine) {
            freed += measure == Measure::Bytes ? chunk.output.size() : 1;
            freed_bytes += chunk.output.size();
            ++freed_chunks;
            m_total_bytes -= chunk.output.size();
            continue;
        }
        if (write != read)
            m_chunks[write] = std::move(chunk);
        ++write;
    }
    m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(write), m_chunks.end());
    load.chunks -= std::min(load.chunks, freed_chunks);
    // The notice's own bytes stay counted for the console.
    load.bytes -= std::min(load.bytes, freed_bytes);
    m_untaken_bytes -= std::min(m_untaken_bytes, freed_bytes);
    m_room.notify_all();
    return freed > 0;
}

bool Outbox::held_only_from(uint64_t after) const
{
    std::lock_guard lock(m_mutex);
    size_t index = index_of(after);
    if (index >= m_chunks.size())
        return false;
    for (size_t i = index; i < m_chunks.size(); ++i)
        if (!m_held.contains(*m_chunks[i].session_id))
            return false;
    return true;
}

uint64_t Outbox::end() const
{
    std::lock_guard lock(m_mutex);
    return m_end;
}

uint64_t Outbox::end_of(std::string_view session_id)
{
    bool moved = false;
    uint64_t end = 0;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_held.find(session_id); it != m_held.end()) {
            std::optional<std::chrono::steady_clock::time_point> due;
            moved = release_locked(it->first, it->second, std::chrono::steady_clock::now(), true, due);
            if (moved)
                enforce_limits();
        }
        end = m_end;
    }
    if (moved)
        notify();
    return end;
}

uint64_t Outbox::end_and_close()
{
    std::lock_guard lock(m_mutex);
    m_tail_open = false;
    // A reader that starts here never asks for what lies before.
    take_until(m_end);
    return m_end;
}

std::optional<std::string> Outbox::frame_from(uint64_t after, size_t limit)
{
    auto frame = frame_locked(after, limit);
    // Nothing left to take: the output has paused, so what its last part freed need not
    // wait for a whole step to go back, and neither do the frames that carried it.
    give_back(frame ? RELEASE_STEP : RELEASE_IDLE);
    return frame;
}

std::optional<std::string> Outbox::frame_locked(uint64_t after, size_t limit)
{
    limit = std::min(limit, FRAME_LIMIT);
    std::lock_guard lock(m_mutex);
    take_until(after);
    if (after >= m_end)
        return std::nullopt;
    size_t index = index_of(after);
    if (index >= m_chunks.size())
        return std::nullopt;

    // Sized once: the records that will fit, so the copy under the lock is one pass.
    size_t size = 8;
    size_t last = index;
    for (size_t i = index; i < m_chunks.size(); ++i) {
        auto const& chunk = m_chunks[i];
        if (i > index && size + chunk.output.size() > limit)
            break;
        size += 6 + std::min<size_t>(chunk.session_id->size(), 65535) + chunk.output.size();
        last = i + 1;
    }
    std::string frame;
    frame.reserve(size);
    put_le(frame, 0, 8);
    for (size_t i = index; i < last; ++i)
        put_record(frame, m_chunks[i]);
    uint64_t next = m_chunks[last - 1].position + 1;
    set_le64(frame, next);
    m_sent = std::max(m_sent, next);
    if (next == m_end)
        m_tail_open = false;
    return frame;
}

uint64_t Outbox::add_waiter(std::function<void()> wake)
{
    std::lock_guard lock(m_waiters_mutex);
    auto id = m_next_waiter++;
    m_waiters.emplace(id, std::move(wake));
    return id;
}

void Outbox::remove_waiter(uint64_t id)
{
    std::lock_guard lock(m_waiters_mutex);
    m_waiters.erase(id);
}

void Outbox::notify()
{
    std::map<uint64_t, std::function<void()>> waiters;
    {
        std::lock_guard lock(m_waiters_mutex);
        if (m_waiters.empty())
            return;
        waiters.swap(m_waiters);
    }
    for (auto& [id, wake] : waiters)
        wake();
}

uint64_t Outbox::first() const
{
    std::lock_guard lock(m_mutex);
    return m_chunks.empty() ? m_end : m_chunks.front().position;
}

size_t Outbox::chunk_count() const
{
    std::lock_guard lock(m_mutex);
    return m_chunks.size();
}

uint64_t Outbox::total_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_total_bytes;
}

bool Outbox::tail_open() const
{
    std::lock_guard lock(m_mutex);
    return m_tail_open;
}

void outbox_push(Outbox& outbox, std::string_view session_id, std::string_view output)
{
    outbox.push(session_id, output);
}

uint64_t outbox_end(Outbox const& outbox)
{
    return outbox.end();
}

uint64_t outbox_end_of(Outbox& outbox, std::string_view session_id)
{
    return outbox.end_of(session_id);
}

namespace {

// One waiting console_next. Steps run on runtime workers, one at a time; whichever of the
// wake-up and the deadline comes first answers, and the other finds the poll done. The
// mutex only decides who answers: the answer itself goes out after it is released.
struct Poll : std::enable_shared_from_this<Poll> {
    std::shared_ptr<Outbox> outbox;
    uint64_t after { 0 };
    size_t limit { Outbox::FRAME_LIMIT };
    std::chrono::steady_clock::time_point deadline;
    // Until then, output of held consoles alone does not answer the poll.
    std::chrono::steady_clock::time_point gather_until;
    std::function<void(std::string)> answer;

    std::mutex mutex;
    bool done { false };
    uint64_t waiter { 0 };
    std::optional<uint64_t> timer;
    std::optional<uint64_t> gather_timer;
    // For a held console's store, when more of it may go.
    std::optional<uint64_t> store_timer;

    // What a step hands out once the lock is gone.
    struct Finish {
        std::function<void(std::string)> reply;
        std::string frame;
        uint64_t waiter { 0 };
        std::optional<uint64_t> timer;
        std::optional<uint64_t> gather_timer;
        std::optional<uint64_t> store_timer;
    };

    // With `mutex` held: the poll is done; the caller sends the answer after unlocking.
    Finish finish_locked(std::string frame)
    {
        done = true;
        Finish out { std::move(answer), std::move(frame), std::exchange(waiter, 0), std::exchange(timer, std::nullopt),
            std::exchange(gather_timer, std::nullopt), std::exchange(store_timer, std::nullopt) };
        answer = nullptr;
        return out;
    }

    void send(std::optional<Finish> finish)
    {
        if (!finish)
            return;
        if (finish->waiter)
            outbox->remove_waiter(finish->waiter);
        if (finish->timer)
            Runtime::instance().cancel(*finish->timer);
        if (finish->gather_timer)
            Runtime::instance().cancel(*finish->gather_timer);
        if (finish->store_timer)
            Runtime::instance().cancel(*finish->store_timer);
        finish->reply(std::move(finish->frame));
    }

    void step()
    {
        std::optional<Finish> finish;
        std::optional<std::chrono::milliseconds> arm;
        std::optional<std::chrono::milliseconds> arm_gather;
        std::optional<std::chrono::milliseconds> arm_store;
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            auto store_due = outbox->release_held();
            std::weak_ptr<Poll> weak = shared_from_this();
            waiter = outbox->add_waiter([weak] {
                if (auto self = weak.lock())
                    Runtime::instance().spawn([self] { self->step(); });
            });
            auto now = std::chrono::steady_clock::now();
            bool gather = now < gather_until && outbox->held_only_from(after);
            if (!gather) {
                if (auto frame = outbox->frame_from(after, limit))
                    finish = finish_locked(std::move(*frame));
            }
            if (!finish) {
                if (now >= deadline)
                    finish = finish_locked(outbox_empty_frame(std::min(outbox->end(), after)));
                else if (!timer)
                    arm = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
                if (!finish && gather && !gather_timer)
                    arm_gather = std::chrono::duration_cast<std::chrono::milliseconds>(gather_until - now) + std::chrono::milliseconds(1);
                if (!finish && store_due && !store_timer && *store_due < deadline)
                    arm_store = std::chrono::duration_cast<std::chrono::milliseconds>(*store_due - now) + std::chrono::milliseconds(1);
            }
        }
        if (arm_store)
            keep_timer(Runtime::instance().after(*arm_store, [self = shared_from_this()] {
                {
                    std::lock_guard lock(self->mutex);
                    self->store_timer.reset();
                }
                self->step();
            }), store_timer);
        if (arm)
            keep_timer(Runtime::instance().after(*arm, [self = shared_from_this()] { self->on_deadline(); }), timer);
        if (arm_gather)
            keep_timer(Runtime::instance().after(*arm_gather, [self = shared_from_this()] { self->step(); }), gather_timer);
        send(std::move(finish));
    }

    // Keeps a timer just armed as `slot`, unless the poll has finished or has one already.
    void keep_timer(uint64_t id, std::optional<uint64_t>& slot)
    {
        bool kept = false;
        {
            std::lock_guard lock(mutex);
            if (!done && !slot) {
                slot = id;
                kept = true;
            }
        }
        if (!kept)
            Runtime::instance().cancel(id);
    }

    void on_deadline()
    {
        std::optional<Finish> finish;
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            timer.reset();
            // Output that arrived by now wins over the deadline.
            if (auto frame = outbox->frame_from(after, limit))
                finish = finish_locked(std::move(*frame));
            else
                finish = finish_locked(outbox_empty_frame(std::min(outbox->end(), after)));
        }
        send(std::move(finish));
    }
};

}

void console_next_poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms,
    std::function<void(std::string frame)> answer, size_t limit, std::vector<std::string> held)
{
    outbox->reader_asked(std::move(held));
    if (!after) {
        answer(outbox_empty_frame(outbox->end_and_close()));
        return;
    }
    auto poll = std::make_shared<Poll>();
    poll->outbox = std::move(outbox);
    poll->after = *after;
    poll->limit = limit;
    auto now = std::chrono::steady_clock::now();
    poll->deadline = now + std::chrono::milliseconds(std::min(wait_ms, Outbox::LONGEST_WAIT_MS));
    poll->gather_until = std::min(poll->deadline, now + poll->outbox->held_gather());
    poll->answer = std::move(answer);
    poll->step();
}
