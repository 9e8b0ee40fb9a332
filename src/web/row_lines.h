#pragma once

// The form in which the raw-answer route sends an answer of many rows (the whole-file diffs): the
// answer's object with its `rows` left empty on the first line, then each row on a line of its
// own, in order. Compact JSON writes every line feed inside a text as "\n", so each line is one
// whole value, and the page can read a long answer a slice of lines at a time while it goes on
// answering the person. Text that is not valid UTF-8 is replaced, as in every JSON answer.
//
// A diff row {"kind", "left", "right"}, whose sides are null or {"no", "text"}, goes as the
// array [kind, left no, right no, left text, right text], a third of its size: an absent side's
// number is null and its text left out, and a right text equal to the left one is left out
// ([kind, no, no, text] for an unchanged line). An unchanged line whose numbers are each one more
// than those of the last row that had that side goes as its text alone, a JSON string: the long
// unchanged runs of a whole-file diff take a few bytes a line, and the page reads each without
// making an array for it. Any other object goes as it is (a row that is itself an array or a
// text has no place in this form, except the pieces of text_pieces, which the page joins).
//
// An answer that is itself a long list (a place's file paths) goes as "[]" on the first line,
// then each item as it is on a line of its own.
// Thread: any.

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The response type of that form.
inline constexpr char const* ROW_LINES_MIME = "application/x-ndjson";

// `answer` in that form. An answer that is neither an array nor an object with a `rows` array
// is its compact JSON alone, on one line.
std::string row_lines(Json const& answer);

// Writes diff rows in that form, one after another, for a writer that holds the rows as values
// rather than as JSON (row_lines writes a JSON answer's diff rows through it too).
class DiffRowLines {
public:
    struct Side {
        int64_t no;
        std::string_view text;
    };
    // A line feed, then the row.
    void append(std::string& out, std::string_view kind, std::optional<Side> left, std::optional<Side> right);

private:
    // The numbers of the last row that had each side.
    int64_t m_left { 0 };
    int64_t m_right { 0 };
};

// An answer with one long text (a rendered document) made fit for that form: the text of
// `member` cut into pieces of about `piece` bytes, each cut before a byte that begins a UTF-8
// character, as the answer's `rows`; the member left empty and `pieces` naming it, so the page
// joins the rows back into it. An answer without that text member is left as it is.
Json text_pieces(Json answer, std::string const& member, size_t piece);
