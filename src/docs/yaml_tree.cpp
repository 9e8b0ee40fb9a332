/*
 * Reads a YAML text into a compact tree of numbered nodes and writes parts of it back as YAML.
 * YamlTree::parse runs the yaml-cpp parser, whose events let YamlTreeBuilder fill the node, text,
 * slot and tag tables that scalar and get read by id. An alias repeats the id of its target, so
 * nodes may be shared and a collection may even hold itself. emit goes through YamlTreeToLibrary,
 * which rebuilds library nodes for the emitter. Exceptions inside parse and emit come back as an
 * Error; get has no handler, so its callers need one.
 */
#include "docs/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace {

// As deep as yaml-cpp's parser lets a text nest; the emitter recurses once per level.
constexpr int MAX_DEPTH = 2000;

}

// Builds the tree from the parser's events. A collection's children wait on one shared stack
// while it is open and move to the tree's slot table, in one piece, when it closes; the
// collection itself takes its place among its parent's children when it opens, and its anchor
// is known from then on, as in the library's own tree.
class YamlTreeBuilder final : public YAML::EventHandler {
public:
    explicit YamlTreeBuilder(YamlTree& tree)
        : m_tree(tree)
    {
    }

    void OnDocumentStart(YAML::Mark const&) override { }
    void OnDocumentEnd() override { }

    void OnNull(YAML::Mark const&, YAML::anchor_t anchor) override { place(make(YamlTree::Kind::Null, {}, anchor)); }

    void OnAlias(YAML::Mark const&, YAML::anchor_t anchor) override
    {
        // The parser refuses an unknown anchor before it gets here.
        place(anchor < m_anchors.size() && m_anchors[anchor] != YamlTree::NONE ? m_anchors[anchor] : make(YamlTree::Kind::Null, {}, 0));
    }

    // All scalar texts lie end to end in m_text, and a node keeps an offset and a size, which stay
    // valid as the string grows. After "a" and "bc" the text is "abc", with offsets 0 and 1.
    void OnScalar(YAML::Mark const&, std::string const& tag, YAML::anchor_t anchor, std::string const& value) override
    {
        auto id = make(YamlTree::Kind::Scalar, tag, anchor);
        auto& node = m_tree.m_nodes[id];
        node.text_at = m_tree.m_text.size();
        node.text_size = value.size();
        m_tree.m_text += value;
        place(id);
    }

    void OnSequenceStart(YAML::Mark const&, std::string const& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value style) override
    {
        start(YamlTree::Kind::Sequence, tag, anchor, style);
    }
    void OnSequenceEnd() override { finish(); }

    void OnMapStart(YAML::Mark const&, std::string const& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value style) override
    {
        start(YamlTree::Kind::Map, tag, anchor, style);
    }
    void OnMapEnd() override { finish(); }

private:
    // The library reports "?" for a plain scalar and "!" for a quoted one. Other tags are stored
    // once each and numbered from 3, after the three entries the YamlTree constructor puts in.
    uint32_t tag_of(std::string const& tag)
    {
        if (tag.empty())
            return YamlTree::NO_TAG;
        if (tag == "?")
            return YamlTree::PLAIN;
        if (tag == "!")
            return YamlTree::QUOTED;
        auto [it, added] = m_tag_ids.try_emplace(tag, static_cast<uint32_t>(m_tree.m_tags.size()));
        if (added)
            m_tree.m_tags.push_back(tag);
        return it->second;
    }

    YamlTree::Id make(YamlTree::Kind kind, std::string const& tag, YAML::anchor_t anchor)
    {
        // Keeps every id below NONE, which marks the absence of a node. The throw ends the parse
        // and becomes its Error.
        if (m_tree.m_nodes.size() >= YamlTree::NONE - 1)
            throw std::length_error("the document holds too many values");
        auto id = static_cast<YamlTree::Id>(m_tree.m_nodes.size());
        YamlTree::Node node;
        node.kind = kind;
        node.tag = tag_of(tag);
        m_tree.m_nodes.push_back(node);
        // Anchor 0 means no anchor. The table is indexed by anchor number and gaps hold NONE: with
        // size 2, anchor 4 grows it to 5 entries.
        if (anchor != 0) {
            if (m_anchors.size() <= anchor)
                m_anchors.resize(anchor + 1, YamlTree::NONE);
            m_anchors[anchor] = id;
        }
        return id;
    }

    // With no collection open the value is the document's root; the first one placed stays.
    void place(YamlTree::Id id)
    {
        if (!m_open.empty())
            m_pending.push_back(id);
        else if (m_tree.m_root == YamlTree::NONE)
            m_tree.m_root = id;
    }

    void start(YamlTree::Kind kind, std::string const& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value style)
    {
        auto id = make(kind, tag, anchor);
        m_tree.m_nodes[id].flow = style == YAML::EmitterStyle::Flow;
        // Must come before the push to m_open: the collection's own id goes to its parent's
        // children, and from then points just past it. In the other order the collection would be
        // its own child.
        place(id);
        m_open.push_back({ id, m_pending.size() });
    }

    // For [a, [b]] the pending stack reaches a, inner, b with the inner from at 2. Closing the
    // inner one moves b to slot 0 and cuts the stack to a, inner; closing the outer one, with from
    // 0, moves these to slots 1 and 2.
    void finish()
    {
        if (m_open.empty())
            return;
        auto [id, from] = m_open.back();
        m_open.pop_back();
        auto& node = m_tree.m_nodes[id];
        node.first = static_cast<uint32_t>(m_tree.m_slots.size());
        node.count = static_cast<uint32_t>(m_pending.size() - from);
        // Map children alternate key and value, so an odd last key is dropped to leave whole
        // pairs.
        if (node.kind == YamlTree::Kind::Map)
            node.count -= node.count % 2;
        m_tree.m_slots.insert(m_tree.m_slots.end(), m_pending.begin() + static_cast<ptrdiff_t>(from),
            m_pending.begin() + static_cast<ptrdiff_t>(from + node.count));
        m_pending.resize(from);
    }

    struct Open {
        YamlTree::Id id;
        size_t from;
    };
    YamlTree& m_tree;
    std::vector<YamlTree::Id> m_anchors;
    std::vector<Open> m_open;
    std::vector<YamlTree::Id> m_pending;
    std::unordered_map<std::string, uint32_t> m_tag_ids;
};

YamlTree::TooMuch::TooMuch()
    : std::length_error("its aliases repeat its values more than ten times over")
{
}

YamlTree::YamlTree()
    : m_tags { "", "?", "!" }
{
}

Result<YamlTree> YamlTree::parse(std::string const& text)
{
    YamlTree tree;
    try {
        std::istringstream in(text);
        YAML::Parser parser(in);
        YamlTreeBuilder builder(tree);
        // Called once, so only the first document of the text is read.
        parser.HandleNextDocument(builder);
    } catch (std::exception const& e) {
        return Error(e.what());
    }
    // Ten steps for each node made: 12 nodes allow 120. Aliases make no nodes, so repeating a
    // value does not raise the allowance.
    tree.m_budget = 10 * static_cast<uint64_t>(tree.m_nodes.size());
    return tree;
}

// The view points into m_text and must not outlive the tree.
std::string_view YamlTree::scalar(Id id) const
{
    auto const& n = m_nodes[id];
    return std::string_view(m_text).substr(n.text_at, n.text_size);
}

// A linear scan in which the first of several equal keys wins. Anything but a map gives NONE, as
// does a missing key, so lookups can be chained without checks between them.
YamlTree::Id YamlTree::get(Id map, std::string_view key) const
{
    if (!is(map, Kind::Map))
        return NONE;
    auto const& n = m_nodes[map];
    for (uint32_t i = 0; i + 1 < n.count; i += 2) {
        charge(1);
        auto k = m_slots[n.first + i];
        if (m_nodes[k].kind == Kind::Scalar && scalar(k) == key)
            return m_slots[n.first + i + 1];
    }
    return NONE;
}

// The library's node for a part of the tree: the same kinds, tags, styles and texts, and one
// node for every node the tree shares, so that the emitter marks them with anchors as it would.
class YamlTreeToLibrary {
public:
    explicit YamlTreeToLibrary(YamlTree const& tree)
        : m_tree(tree)
    {
    }

    YAML::Node convert(YamlTree::Id id, int depth)
    {
        // Charged before the lookup in m_made, so each repeated use of a shared node costs a step
        // too.
        m_tree.charge(1);
        if (auto known = m_made.find(id); known != m_made.end())
            return known->second;
        // The parser limits only the nesting written in the text; aliases can stack further
        // levels, and this function recurses once for each.
        if (depth >= MAX_DEPTH)
            throw std::length_error("a value nests deeper than " + std::to_string(MAX_DEPTH) + " levels through its aliases");
        auto kind = m_tree.kind(id);
        if (kind == YamlTree::Kind::Null) {
            YAML::Node n(YAML::NodeType::Null);
            m_made.emplace(id, n);
            return n;
        }
        if (kind == YamlTree::Kind::Scalar) {
            YAML::Node n(std::string(m_tree.scalar(id)));
            n.SetTag(std::string(m_tree.tag(id)));
            m_made.emplace(id, n);
            return n;
        }
        YAML::Node n(kind == YamlTree::Kind::Map ? YAML::NodeType::Map : YAML::NodeType::Sequence);
        n.SetTag(std::string(m_tree.tag(id)));
        n.SetStyle(m_tree.flow(id) ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
        // Known before its children, so that a collection holding itself ends.
        m_made.emplace(id, n);
        auto count = m_tree.size(id);
        if (kind == YamlTree::Kind::Map) {
            for (size_t i = 0; i + 1 < count; i += 2) {
                auto k = convert(m_tree.at(id, i), depth + 1);
                auto v = convert(m_tree.at(id, i + 1), depth + 1);
                // force_insert appends without searching for an equal key, so repeated keys are
                // kept as they were read.
                n.force_insert(k, v);
            }
        } else {
            for (size_t i = 0; i < count; ++i)
                n.push_back(convert(m_tree.at(id, i), depth + 1));
        }
        return n;
    }

private:
    YamlTree const& m_tree;
    std::unordered_map<YamlTree::Id, YAML::Node> m_made;
};

Result<std::string> YamlTree::emit(Id id) const
{
    try {
        YamlTreeToLibrary to(*this);
        auto node = to.convert(id, 0);
        YAML::Emitter out;
        out << node;
        // The characters belong to the local emitter, so they are copied before it goes away.
        return std::string(out.c_str());
    } catch (std::exception const& e) {
        return Error(e.what());
    }
}
