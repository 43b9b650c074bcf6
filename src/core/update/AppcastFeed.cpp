/*
 * Turns the text of an update feed into release items and decides which of two versions is newer.
 * parseAppcastXML lets pugixml build a tree and then replays it in document order as start, text
 * and end events to a FeedReader, which gathers one item at a time and keeps a release when the
 * item ends. After a failed parse, unclosedElements names the elements whose end was not read;
 * their end event is withheld, so a half-read item yields no release. The version functions work
 * on strings alone and need no parsed feed.
 */
#include "core/update/AppcastFeed.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <map>
#include <pugixml.hpp>
#include <set>
#include <utf8proc.h>

namespace zerva {

namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

// Keeps an absent attribute (nullopt) apart from an empty one; release() relies on this for
// "sparkle:version".
std::optional<std::string> attribute(const Attributes& attributes, std::string_view name) {
    auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    return it->second;
}

// The reading state of one document, moved by the start and end of elements and by character data.
class FeedReader {
public:
    // Each element replaces currentElement_, nested ones too: of "<title>a<b>c</b>d</title>" only
    // "a" is gathered, since the name stays "b" after "</b>". An enclosure outside an item is
    // ignored.
    void start(const pugi::xml_node& element) {
        currentElement_ = Text::asciiLower(element.name());
        if (currentElement_ == "item") {
            insideItem_ = true;
            title_.clear();
            description_.clear();
            enclosures_.clear();
        } else if (currentElement_ == "enclosure" && insideItem_) {
            Attributes attributes;
            for (const pugi::xml_attribute& a : element.attributes())
                attributes.emplace(a.name(), a.value()); // the first of a repeated name counts
            enclosures_.push_back(std::move(attributes));
        }
    }

    // currentElement_ is not reset at end tags: text after "</title>" still joins the title.
    void text(std::string_view data) {
        // Drops text outside items, such as the channel's own title.
        if (!insideItem_) return;
        if (currentElement_ == "title")
            title_.append(data);
        else if (currentElement_ == "description")
            description_.append(data);
    }

    // An item is judged only here, when its title, description and enclosures are all in. The
    // first enclosure that release() accepts wins; if it accepts none, the item adds nothing.
    void end(const pugi::xml_node& element) {
        if (Text::asciiLower(element.name()) != "item") return;
        insideItem_ = false;
        for (const Attributes& enclosure : enclosures_) {
            if (auto item = release(enclosure)) {
                items_.push_back(std::move(*item));
                return;
            }
        }
    }

    // Moves the list out, so call it once, after the last event.
    std::vector<AppcastReleaseItem> take() { return std::move(items_); }

private:
    std::optional<AppcastReleaseItem> release(const Attributes& enclosure) const {
        const std::string url = Text::trim(attribute(enclosure, "url").value_or(""));
        if (url.empty() || !URLParts::parse(url)) return std::nullopt;
        const std::string shortCandidate = Text::trim(attribute(enclosure, "sparkle:shortVersionString").value_or(""));
        const std::optional<std::string> version = attribute(enclosure, "sparkle:version");
        // Each version stands in for a missing other: only "sparkle:version" 42 gives 42 for both,
        // only a short version 1.2 gives 1.2 for both. A "sparkle:version" that is present but
        // blank still counts as present, so the build is then empty and compares as 0.
        const std::string build = version ? Text::trim(*version) : shortCandidate;
        const std::string shortVersion = shortCandidate.empty() ? build : shortCandidate;
        if (shortVersion.empty()) return std::nullopt;
        AppcastReleaseItem item;
        item.title = Text::trim(title_);
        item.shortVersion = shortVersion;
        item.buildVersion = build;
        item.downloadURL = url;
        if (auto length = attribute(enclosure, "length")) item.byteLength = parseDecimalInteger(*length);
        if (auto sha = attribute(enclosure, "sparkle:sha256")) item.sha256 = Text::trim(*sha);
        if (auto signature = attribute(enclosure, "sparkle:edSignature")) item.edSignature = Text::trim(*signature);
        item.releaseNotes = Text::trim(description_);
        return item;
    }

    bool insideItem_ = false;
    std::string currentElement_;
    std::string title_, description_;
    // Enclosures of the current item in document order, held until its end because the title or
    // description may follow them.
    std::vector<Attributes> enclosures_;
    std::vector<AppcastReleaseItem> items_;
};

// Where the start tag whose name begins at `from` ends (just after its ">", quoted values skipped) and
// whether it closes itself ("/>"); none when the text read ends first.
std::optional<std::pair<size_t, bool>> startTagEnd(std::string_view read, size_t from) {
    // Holds the quote character that opened the value, so a ">" or the other kind of quote inside
    // it is plain text. For `x a="1>2"/>` read from 0, the result is 11 and true.
    char quote = 0;
    for (size_t i = from; i < read.size(); ++i) {
        const char c = read[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return std::pair{i + 1, i > from && read[i - 1] == '/'};
        }
    }
    return std::nullopt;
}

// After a parse that stopped at `errorOffset`, the elements whose end was not read: of the chain of last
// children, innermost first, those whose "/>" or "</name" is not found in the text read after the chain's
// last node.
std::set<const void*> unclosedElements(const pugi::xml_document& doc, std::string_view source, size_t errorOffset) {
    // Elements still open when the parser stopped can only lie on the path of last children,
    // because an element with a later sibling has already ended. The chain runs from outermost to
    // innermost; `last` may be a text node, which is not in it.
    std::vector<pugi::xml_node> chain;
    pugi::xml_node last = doc;
    for (pugi::xml_node child = doc.last_child(); child; child = child.last_child()) {
        last = child;
        if (child.type() == pugi::node_element) chain.push_back(child);
    }
    std::set<const void*> open;
    const std::string_view read = source.substr(0, std::min(errorOffset + 1, source.size()));
    // A negative offset means the position is unknown. The search then starts at the end, finds no
    // end tag, and the whole chain counts as open.
    size_t from = last.offset_debug() < 0 ? read.size() : static_cast<size_t>(last.offset_debug());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        bool closed = false;
        if (*it == last) { // childless: "<x/>", "<x></x>" or cut inside
            if (auto tag = startTagEnd(read, from)) {
                from = tag->first;
                closed = tag->second;
            } else {
                from = read.size();
            }
        }
        if (!closed) {
            const size_t close = read.find("</" + std::string(it->name()), std::min(from, read.size()));
            closed = close != std::string_view::npos;
            // Steps past "</" so that an outer element of the same name cannot claim the same end
            // tag. In "<a><a></a>" the inner element matches at 6, the outer one searches from 8,
            // finds nothing and is open.
            if (closed) from = close + 2;
        }
        if (!closed) {
            // An element cannot have ended before its child, so every remaining ancestor is open
            // as well. This loop uses up the outer iterator, which is why the break must follow.
            for (; it != chain.rend(); ++it)
                open.insert(it->internal_object());
            break;
        }
    }
    return open;
}

} // namespace

std::vector<AppcastReleaseItem> parseAppcastXML(std::string_view document) {
    pugi::xml_document doc;
    // No DOCTYPE nodes and so no entity definitions; white space is character data like any other.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
    pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_auto);
    std::set<const void*> open;
    if (!parsed) open = unclosedElements(doc, document, static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)));

    // Document order without recursion, so a deeply nested feed cannot exhaust the stack.
    FeedReader reader;
    pugi::xml_node node = doc.first_child();
    while (node) {
        // CDATA sections are nodes of a type of their own, so neither test matches them.
        if (node.type() == pugi::node_element) reader.start(node);
        if (node.type() == pugi::node_pcdata) reader.text(node.value());
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // The node has no children left to visit: end it, then go to its next sibling, or climb to
        // the parent, whose end is now due. "<item><title>A</title></item>" gives start item,
        // start title, text A, end title, end item. Reaching the document itself ends the walk.
        for (;;) {
            if (node.type() == pugi::node_element && !open.count(node.internal_object())) reader.end(node);
            if (node.next_sibling()) {
                node = node.next_sibling();
                break;
            }
            node = node.parent();
            if (!node || node == doc) {
                node = pugi::xml_node();
                break;
            }
        }
    }
    return reader.take();
}

namespace {

// The digits of a piece are joined across other characters, so "10rc2" counts as 102. Empty pieces
// are skipped and take no position: "1..2" gives 1, 2, whereas "1.x.2" gives 1, 0, 2.
std::vector<int64_t> versionValues(std::string_view text) {
    std::vector<int64_t> values;
    for (const std::string& piece : Text::split(text, '.')) {
        if (piece.empty()) continue;
        std::string digits;
        bool otherNumeral = false;
        for (char32_t c : Text::codepoints(piece)) {
            if (c >= '0' && c <= '9') {
                digits.push_back(static_cast<char>(c));
            } else {
                const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
                if (category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL ||
                    category == UTF8PROC_CATEGORY_NO)
                    otherNumeral = true;
            }
        }
        values.push_back(otherNumeral ? 0 : parseDecimalDigits(digits).value_or(0));
    }
    return values;
}

} // namespace

int compareVersion(std::string_view a, std::string_view b) {
    const std::vector<int64_t> left = versionValues(a), right = versionValues(b);
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // The shorter version is padded with zeros, so "1.2" equals "1.2.0"; values compare as
        // numbers, so "1.10" is above "1.9".
        const int64_t l = i < left.size() ? left[i] : 0, r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

bool isNewer(const AppcastReleaseItem& item, std::string_view currentShort, std::string_view currentBuild) {
    const int byShort = compareVersion(item.shortVersion, currentShort);
    if (byShort != 0) return byShort > 0;
    return compareVersion(item.buildVersion, currentBuild) > 0;
}

} // namespace zerva
