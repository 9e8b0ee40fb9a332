/*
 * Turns JSON text into Json values, writes values back as text and looks up typed members. Every
 * parse measures the nesting first, so the library's parser only sees text within the depth limit.
 * Text whose members must be unique goes to a builder fed by parser events; for callers who want
 * the reason for a refusal, a second parse with a callback then puts it into words. The functions
 * share no state.
 */
#include "base/json.h"
#include "base/json_read.h"

#include <set>
#include <unordered_set>
#include <vector>

std::optional<Json> json_parse_bounded(std::string_view text)
{
    if (!json_depth_within(text))
        return std::nullopt;
    // Without exceptions a syntax error gives a discarded value, which is not the same as a
    // document that is just null: that one is returned.
    auto value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> json_parse(std::string_view text)
{
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM))
        text.remove_prefix(BOM.size());
    return json_parse_bounded(text);
}

namespace {

// Builds the value from the parser's events, appending each member to its object without the
// look-up that ordered_json's insertion makes (linear in the members already there, so an
// object of n members cost n² compares), and refusing a member named twice. A small object's
// names are compared in place; from UNIQUE_SET_FROM members on they are kept in a hash set.
class UniqueBuilder {
public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, string_t const&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

    // While fewer than 8 members are in, names are compared one by one. With 7 in, the eighth
    // passes that loop, the 7 earlier names go into the set and the test after it adds the eighth;
    // from the ninth on only the set is asked. Answering false stops the parse, so one repeated
    // name refuses the whole text.
    bool key(string_t& name)
    {
        auto& frame = m_open.back();
        auto& members = frame.members;
        if (members.size() < UNIQUE_SET_FROM) {
            for (auto const& member : members)
                if (member.first == name)
                    return false;
            if (members.size() + 1 == UNIQUE_SET_FROM)
                for (auto const& member : members)
                    frame.names.insert(member.first);
        }
        if (members.size() + 1 >= UNIQUE_SET_FROM && !frame.names.insert(name).second)
            return false;
        // The name is moved only now, after the set has taken its own copy. The null holds the
        // place until the value's event fills it through m_slot.
        members.emplace_back(std::move(name), nullptr);
        m_slot = &members.back().second;
        return true;
    }

    Json take() { return std::move(m_root); }

private:
    static constexpr size_t UNIQUE_SET_FROM = 8;

    // An open object's members are gathered apart and moved into it when it closes: the
    // object's own list holds constant names, so each time it grew it copied every member
    // (whole subtrees) where this list moves them.
    struct Frame {
        // Where the container already stands: m_root, the last item of the parent array, or a slot
        // in the parent frame's list. The parent gains nothing more until this frame closes, so
        // the pointer holds.
        Json* value;
        std::unordered_set<std::string> names;
        std::vector<std::pair<std::string, Json>> members;
    };
    // The slot of the member being read lies in an open frame's list: frames must move, not copy.
    static_assert(std::is_nothrow_move_constructible_v<Frame>);

    Json* place(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto* top = m_open.back().value;
        if (top->is_array()) {
            auto& items = *top->get_ptr<Json::array_t*>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(Json value)
    {
        // place() must run before the frame is pushed, while the back of m_open is still the
        // parent.
        m_open.push_back({ place(std::move(value)), {}, {} });
        return true;
    }
    bool close()
    {
        auto& frame = m_open.back();
        if (frame.value->is_object()) {
            auto& members = *frame.value->get_ptr<Json::object_t*>();
            // Reserving the final count keeps the object's list from growing, and so from copying
            // members, while it is filled. An array needs none of this, as its items went straight
            // in.
            members.reserve(frame.members.size());
            for (auto& [name, value] : frame.members)
                members.emplace_back(std::move(name), std::move(value));
        }
        m_open.pop_back();
        return true;
    }

    Json m_root;
    std::vector<Frame> m_open;
    // Good only from key() to the value that follows. Once a nested object closes it may point
    // into a list that is gone; the next key sets it anew.
    Json* m_slot { nullptr };
};

}

std::optional<Json> json_parse_unique(std::string_view text)
{
    if (!json_depth_within(text))
        return std::nullopt;
    UniqueBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        return std::nullopt;
    return builder.take();
}

namespace {

enum class Members { MayRepeat, Unique };

JsonRead parse_why(std::string_view text, Members members)
{
    JsonRead read;
    if (!json_depth_within(text)) {
        read.fault = "nesting too deep";
        return read;
    }
    // One set of names for each open object: {"a":{"a":1}} passes, while {"a":1,"b":2,"a":3} notes
    // "a" as repeated.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> twice;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open.empty())
                open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (members == Members::Unique && !open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second && !twice)
                twice = parsed.get<std::string>();
            break;
        default:
            break;
        }
        // False would drop the value from the result, so a repeat is only noted and parsing goes
        // on.
        return true;
    };
    try {
        auto value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
        if (twice)
            read.fault = "duplicate field `" + *twice + "`";
        else
            read.value = std::move(value);
    } catch (Json::parse_error const& e) {
        read.fault = e.what();
        // The parser counts bytes from 1, so byte 5 becomes offset 4; the test keeps a 0 from
        // wrapping to a huge size_t.
        read.fault_at = e.byte > 0 ? e.byte - 1 : 0;
    } catch (std::exception const& e) {
        // Faults other than syntax errors, such as 1e999 overflowing a double, end here and leave
        // fault_at at 0.
        read.fault = e.what();
    }
    return read;
}

}

JsonRead json_parse_unique_why(std::string_view text)
{
    // The fast reader first; the one with callbacks only to say why a text is refused.
    if (auto value = json_parse_unique(text))
        return JsonRead { std::move(value), {}, 0 };
    return parse_why(text, Members::Unique);
}

JsonRead json_parse_why(std::string_view text)
{
    return parse_why(text, Members::MayRepeat);
}

std::string json_compact(Json const& value)
{
    // The library's default handler would throw on invalid UTF-8; this one writes U+FFFD instead.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(Json const& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text)
{
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> json_string(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    // A member that is present but null reads the same as an absent one.
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> json_bool(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::string json_text(Json const& object, std::string_view key)
{
    // An absent member and an empty string look alike here; json_string tells them apart.
    return json_string(object, key).value_or(std::string());
}
