#pragma once

// A YAML document read into a plain tree through yaml-cpp's event parser: a flat table built
// in one pass, at about half the time and a fraction of the memory of the library's own tree
// (YAML::Load) on a file of a hundred thousand entries.
// A node keeps what a reader of the document's meaning needs: its kind, its tag as the parser
// gives it ("?" on a plain scalar, "!" on a quoted one, the written tag otherwise), the style
// of a collection and the text of a scalar. An alias is the node it names, shared, as in the
// library's tree (so a collection may even hold itself).
// Aliases let a small file name one list a thousand times over, so a walk counts what it
// reaches: every item taken, every map entry looked at and every node written out. Past ten
// times the file's own nodes the tree throws `YamlTree::TooMuch`, and a reader answers as for
// a file that does not parse; a walk that follows each value once stays well below that.
// Thread: any; a tree is read by one thread at a time.

#include "base/result.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class YamlTree {
public:
    using Id = uint32_t;
    static constexpr Id NONE = UINT32_MAX;
    struct TooMuch : std::length_error {
        TooMuch();
    };
    enum class Kind : uint8_t {
        Null,
        Scalar,
        Sequence,
        Map,
    };

    // The first document of the text (an empty text gives a tree without a root); the parser's
    // message when it does not parse.
    static Result<YamlTree> parse(std::string const& text);

    Id root() const { return m_root; }
    Kind kind(Id id) const { return m_nodes[id].kind; }
    bool is(Id id, Kind k) const { return id != NONE && m_nodes[id].kind == k; }
    std::string_view tag(Id id) const { return m_tags[m_nodes[id].tag]; }
    // A tag written in the file ("!!str", "!custom"), not one of the parser's own marks.
    bool tagged(Id id) const { return m_nodes[id].tag > QUOTED; }
    bool plain(Id id) const { return m_nodes[id].tag == PLAIN; }
    std::string_view scalar(Id id) const;
    // A collection written in flow style ("[a, b]", "{a: 1}").
    bool flow(Id id) const { return m_nodes[id].flow; }

    // A sequence's items, or a map's keys and values in turn (key, value, key, value…).
    size_t size(Id id) const { return m_nodes[id].count; }
    Id at(Id id, size_t i) const
    {
        charge(1);
        return m_slots[m_nodes[id].first + i];
    }
    // The value of the first entry of a map whose key is a scalar with this text; NONE when
    // there is none, or when the node is no map.
    Id get(Id map, std::string_view key) const;

    // The node written out as YAML by yaml-cpp's emitter, exactly as the library's own tree of
    // the same document would be written; an error when aliases nest it deeper than the parser
    // lets a text nest (the emitter recurses once a level).
    Result<std::string> emit(Id id) const;

private:
    friend class YamlTreeBuilder;
    friend class YamlTreeToLibrary;
    static constexpr uint32_t NO_TAG = 0, PLAIN = 1, QUOTED = 2;
    struct Node {
        Kind kind { Kind::Null };
        bool flow { false };
        uint32_t tag { NO_TAG };
        uint32_t first { 0 }; // collections: into m_slots
        uint32_t count { 0 };
        uint64_t text_at { 0 }; // scalars: into m_text
        uint64_t text_size { 0 };
    };
    YamlTree();
    void charge(uint64_t steps) const
    {
        m_walked += steps;
        if (m_walked > m_budget)
            throw TooMuch();
    }

    std::vector<Node> m_nodes;
    std::vector<Id> m_slots;
    std::string m_text;
    std::vector<std::string> m_tags;
    Id m_root { NONE };
    uint64_t m_budget { 0 };
    mutable uint64_t m_walked { 0 };
};
