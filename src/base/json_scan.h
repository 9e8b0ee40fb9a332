#pragma once

// Walking JSON text without building values: for readers that want a few members of a large
// document (a transcript line is mostly message text nobody reads). The walk checks the text as
// strictly as the parser does (grammar, escapes, UTF-8, control characters, the nesting limit),
// so a line the parser refuses is refused here too, and it never recurses.
// Thread: any; no state.

#include "base/json.h"

#include <cstddef>
#include <string>
#include <string_view>

class JsonScan {
public:
    explicit JsonScan(std::string_view text)
        : m_text(text)
    {
    }

    size_t pos() const { return m_pos; }
    bool ok() const { return m_ok; }
    bool at_end() const { return m_pos >= m_text.size(); }
    // The next character after blanks, or 0 at the end.
    char peek()
    {
        blanks();
        return m_pos < m_text.size() ? m_text[m_pos] : 0;
    }

    // Skips one value of any kind; `depth` is the nesting around it.
    bool skip_value(size_t depth = 0);
    // Reads a string value, escapes decoded.
    bool read_string(std::string& out);
    // Reads a number value as a double.
    bool read_number(double& out);
    // The text of the value that starts here (checked and skipped); empty on an error.
    std::string_view value_text(size_t depth = 0);
    // Whether the last string skipped or read held an escape (its text then differs from its
    // body between the quotes).
    bool last_string_escaped() const { return m_escaped; }

    // Enters an object: true when it has a first member to read with next_key.
    bool enter_object();
    // The next member's key (decoded into `scratch` when it holds escapes) after a ',' or the
    // opening brace; false at the closing brace or on an error (then ok() is false).
    bool next_key(std::string_view& key, std::string& scratch);
    // Enters a list: true when it stands at "[". Then next_item before each item.
    bool enter_array();
    // Moves to the next item, past a ',' or the opening bracket; false at the closing bracket
    // or on an error (then ok() is false). Like next_key, it holds for the list entered last.
    bool next_item();
    // Only blanks left: a document ends here.
    bool finish();

    // Reads the value that starts here into `out`; nesting deeper than `limit` levels is an
    // error. Strings are copied in runs between escapes, which is what makes it faster than
    // the parser on transcript lines.
    bool read_value(Json& out, size_t limit = JSON_DEPTH_LIMIT) { return read_value_at(out, 0, limit); }

    bool fail()
    {
        m_ok = false;
        return false;
    }

private:
    bool read_value_at(Json& out, size_t depth, size_t limit);
    void blanks()
    {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++m_pos;
        }
    }
    // Of this library only, so the scanner's own calls to them are direct and may be inlined.
    [[gnu::visibility("hidden")]] bool skip_string();
    [[gnu::visibility("hidden")]] bool skip_number();
    [[gnu::visibility("hidden")]] bool skip_literal(std::string_view word);

    std::string_view m_text;
    size_t m_pos { 0 };
    bool m_ok { true };
    bool m_escaped { false };
    bool m_first_member { false };
    bool m_first_item { false };
};
