#include "console/outbox.h"

#include "base/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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

void Outbox::push(std::string_view session_id, std::string_view output)
{
    if (output.empty())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_tail_open && !m_chunks.empty() && *m_chunks.back().session_id == session_id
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
            m_chunks.push_back(OutboxChunk { std::move(id), std::string(output) });
            m_tail_open = true;
        }
        m_total_bytes += output.size();
        while ((m_total_bytes > TOTAL_LIMIT || m_chunks.size() > CHUNK_LIMIT) && m_chunks.size() > 1) {
            m_total_bytes -= m_chunks.front().output.size();
            m_chunks.pop_front();
            ++m_dropped;
        }
    }
    notify();
}

uint64_t Outbox::end() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped + m_chunks.size();
}

uint64_t Outbox::end_and_close()
{
    std::lock_guard lock(m_mutex);
    m_tail_open = false;
    return m_dropped + m_chunks.size();
}

std::optional<std::string> Outbox::frame_from(uint64_t after)
{
    std::lock_guard lock(m_mutex);
    uint64_t end = m_dropped + m_chunks.size();
    if (after >= end)
        return std::nullopt;
    uint64_t first = std::max(after, m_dropped);
    size_t index = static_cast<size_t>(first - m_dropped);

    // Sized once: the records that will fit, so the copy under the lock is one pass.
    size_t size = 8;
    size_t last = index;
    for (size_t i = index; i < m_chunks.size(); ++i) {
        auto const& chunk = m_chunks[i];
        if (i > index && size + chunk.output.size() > FRAME_LIMIT)
            break;
        size += 6 + std::min<size_t>(chunk.session_id->size(), 65535) + chunk.output.size();
        last = i + 1;
    }
    std::string frame;
    frame.reserve(size);
    put_le(frame, 0, 8);
    for (size_t i = index; i < last; ++i)
        put_record(frame, m_chunks[i]);
    uint64_t next = m_dropped + last;
    set_le64(frame, next);
    if (next == end)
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

uint64_t Outbox::dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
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

namespace {

// One waiting console_next. Steps run on runtime workers, one at a time; whichever of the
// wake-up and the deadline comes first answers, and the other finds the poll done. The
// mutex only decides who answers: the answer itself goes out after it is released.
struct Poll : std::enable_shared_from_this<Poll> {
    std::shared_ptr<Outbox> outbox;
    uint64_t after { 0 };
    std::chrono::steady_clock::time_point deadline;
    std::function<void(std::string)> answer;

    std::mutex mutex;
    bool done { false };
    uint64_t waiter { 0 };
    std::optional<uint64_t> timer;

    // What a step hands out once the lock is gone.
    struct Finish {
        std::function<void(std::string)> reply;
        std::string frame;
        uint64_t waiter { 0 };
        std::optional<uint64_t> timer;
    };

    // With `mutex` held: the poll is done; the caller sends the answer after unlocking.
    Finish finish_locked(std::string frame)
    {
        done = true;
        Finish out { std::move(answer), std::move(frame), std::exchange(waiter, 0), std::exchange(timer, std::nullopt) };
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
        finish->reply(std::move(finish->frame));
    }

    void step()
    {
        std::optional<Finish> finish;
        std::optional<std::chrono::milliseconds> arm;
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            std::weak_ptr<Poll> weak = shared_from_this();
            waiter = outbox->add_waiter([weak] {
                if (auto self = weak.lock())
                    Runtime::instance().spawn([self] { self->step(); });
            });
            auto now = std::chrono::steady_clock::now();
            if (auto frame = outbox->frame_from(after))
                finish = finish_locked(std::move(*frame));
            else if (now >= deadline)
                finish = finish_locked(outbox_empty_frame(std::min(outbox->end(), after)));
            else if (!timer)
                arm = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        }
        if (arm) {
            auto id = Runtime::instance().after(*arm, [self = shared_from_this()] { self->on_deadline(); });
            bool kept = false;
            {
                std::lock_guard lock(mutex);
                if (!done && !timer) {
                    timer = id;
                    kept = true;
                }
            }
            if (!kept)
                Runtime::instance().cancel(id);
        }
        send(std::move(finish));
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
            if (auto frame = outbox->frame_from(after))
                finish = finish_locked(std::move(*frame));
            else
                finish = finish_locked(outbox_empty_frame(std::min(outbox->end(), after)));
        }
        send(std::move(finish));
    }
};

}

void console_next_poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms,
    std::function<void(std::string frame)> answer)
{
    if (!after) {
        answer(outbox_empty_frame(outbox->end_and_close()));
        return;
    }
    auto poll = std::make_shared<Poll>();
    poll->outbox = std::move(outbox);
    poll->after = *after;
    poll->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait_ms, Outbox::LONGEST_WAIT_MS));
    poll->answer = std::move(answer);
    poll->step();
}
