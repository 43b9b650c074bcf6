#include "core/storage/SessionSearchIndex.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace zerva;
using zerva::testing::TempHome;
using zerva::testing::writeText;

namespace search_index_test {

using Slot = SessionSearchIndex::Slot;

SessionSearchIndex::Slot addText(SessionSearchIndex& index, const std::vector<std::string>& texts) {
    std::vector<SessionSearchIndex::Gram> grams;
    for (const std::string& text : texts)
        SessionSearchIndex::addGrams(text, grams);
    return index.add(grams);
}

// The grams of the texts in order, each once.
std::vector<SessionSearchIndex::Gram> sortedOnce(const std::vector<std::string>& texts) {
    std::vector<SessionSearchIndex::Gram> grams;
    for (const std::string& text : texts)
        SessionSearchIndex::addGrams(text, grams);
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

bool holds(const std::vector<std::string>& texts, const std::string& needle) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

PylonMessage said(std::string content) {
    PylonMessage m;
    m.id = Uuid::makeLower();
    m.role = PylonMessage::Role::user;
    m.content = std::move(content);
    m.createdAt = Dates::wholeSeconds(Dates::now());
    return m;
}

PylonSession session(std::string id, std::string title, std::vector<std::string> contents) {
    PylonSession s;
    s.id = std::move(id);
    s.agentID = "codex";
    s.cwd = "/p";
    s.title = std::move(title);
    s.createdAt = s.updatedAt = Dates::wholeSeconds(Dates::now());
    for (std::string& c : contents)
        s.messages.push_back(said(std::move(c)));
    return s;
}

std::vector<std::string> found(const SessionStore& store, const std::string& word) {
    std::vector<std::string> ids;
    for (const SessionStore::SearchHit& hit : store.search(word, std::nullopt, 100000))
        ids.push_back(hit.session.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Random texts over a small alphabet, so that most grams are shared and near misses are common: every slot
// that holds a needle is a candidate, removed slots never are, and compaction keeps both true.
TEST(SessionSearchIndex, CandidatesHoldEveryMatchThroughRemovalAndCompaction) {
    std::mt19937 random(75);
    auto text = [&](size_t length) {
        std::string t;
        for (size_t i = 0; i < length; ++i)
            t += "abcd\n\xc3"[random() % 6];
        return t;
    };
    SessionSearchIndex index;
    std::vector<std::vector<std::string>> texts; // by current slot
    std::vector<bool> removed;
    auto check = [&](const std::string& context) {
        for (int n = 0; n < 60; ++n) {
            const std::string needle = text(1 + random() % 6);
            const std::vector<Slot> got = index.candidates(needle);
            ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
            const std::set<Slot> candidates(got.begin(), got.end());
            for (Slot slot = 0; slot < texts.size(); ++slot) {
                if (removed[slot]) {
                    EXPECT_FALSE(candidates.count(slot)) << context << ": removed " << slot;
                } else if (holds(texts[slot], needle)) {
                    EXPECT_TRUE(candidates.count(slot)) << context << ": " << needle << " in " << slot;
                }
            }
        }
    };
    for (int i = 0; i < 3000; ++i) {
        texts.push_back({text(random() % 12), text(random() % 40)});
        removed.push_back(false);
        ASSERT_EQ(addText(index, texts.back()), texts.size() - 1);
        if (i % 3 == 0) continue;
        // Two of three steps remove one slot, an earlier one where it is still live.
        const auto earlier = static_cast<Slot>(i - random() % (i + 1));
        index.remove(index.isLive(earlier) ? earlier : static_cast<Slot>(i));
    }
    for (Slot slot = 0; slot < texts.size(); ++slot)
        removed[slot] = !index.isLive(slot);
    check("before compaction");
    ASSERT_TRUE(index.wantsCompaction());

    const std::vector<Slot> renumbered = index.compact();
    std::vector<std::vector<std::string>> kept(index.slotCount());
    for (Slot slot = 0; slot < renumbered.size(); ++slot) {
        EXPECT_EQ(renumbered[slot] == SessionSearchIndex::kNoSlot, bool(removed[slot]));
        if (renumbered[slot] != SessionSearchIndex::kNoSlot) kept[renumbered[slot]] = texts[slot];
    }
    texts = std::move(kept);
    removed.assign(texts.size(), false);
    EXPECT_EQ(index.liveCount(), texts.size());
    EXPECT_FALSE(index.wantsCompaction());
    check("after compaction");
    // Slots added after a compaction continue the new numbering.
    texts.push_back({"zebra"});
    removed.push_back(false);
    EXPECT_EQ(addText(index, texts.back()), texts.size() - 1);
    EXPECT_EQ(index.candidates("zebr"), std::vector<Slot>{static_cast<Slot>(texts.size() - 1)});
    EXPECT_EQ(index.candidates("z"), std::vector<Slot>{static_cast<Slot>(texts.size() - 1)});
    EXPECT_TRUE(index.candidates("zebras").empty());
}

// Grams read from the texts themselves, folded piece by piece, are the grams of the folded texts: the same
// slots are candidates for every needle, pieces cut anywhere in CJK, combining marks, emoji, uppercase
// letters outside ASCII and broken UTF-8 included.
TEST(SessionSearchIndex, TextsFoldedInPiecesGiveTheGramsOfTheFoldedTexts) {
    std::mt19937 random(91);
    const std::vector<std::string> units = {
        "A",    "b",    "Z",        "\n", "\xc3\x89", "\xce\xa3", "第", "e\xcc\x81", "\xf0\x9f\x91\xa9",
        "\xff", "\xc3", "\xe2\x82", " "};
    auto text = [&](size_t length) {
        std::string t;
        while (t.size() < length)
            t += units[random() % units.size()];
        return t;
    };
    std::vector<std::vector<std::string>> texts = {
        {""},
        {"a"},
        {"AB"},
        {"Abc"},
        {"", "\xc3\x89t\xc3\xa9"},
        {text(SessionSearchIndex::kFoldPiece * 2 + 17), "Title \xce\xa3"},
        {std::string(SessionSearchIndex::kFoldPiece - 1, 'Q') + "\xc3\x89\xc3\x89" + text(300)},
        {std::string(SessionSearchIndex::kFoldPiece + 5, '\x80') + "X"},
    };
    for (int i = 0; i < 40; ++i)
        texts.push_back({text(random() % 200), text(random() % 20)});
    SessionSearchIndex folded, read;
    for (const std::vector<std::string>& group : texts) {
        std::vector<std::string> lowered;
        std::vector<std::string_view> views;
        for (const std::string& t : group) {
            lowered.push_back(Text::lowercase(t));
            views.push_back(t);
        }
        const Slot expected = addText(folded, lowered);
        ASSERT_EQ(read.addTexts(views, &Text::lowercase), expected);
        EXPECT_EQ(SessionSearchIndex::distinctGrams(views, &Text::lowercase), sortedOnce(lowered));
    }
    for (const std::vector<std::string>& group : texts) {
        for (const std::string& t : group) {
            const std::string lowered = Text::lowercase(t);
            for (int n = 0; n < 20 && !lowered.empty(); ++n) {
                const size_t at = random() % lowered.size();
                const std::string needle = lowered.substr(at, 1 + random() % 5);
                EXPECT_EQ(read.candidates(needle), folded.candidates(needle)) << needle;
            }
        }
    }
    EXPECT_EQ(read.candidates("\xc3\xa9t\xc3\xa9"), std::vector<Slot>{4});
    EXPECT_EQ(read.candidates("title \xcf\x83"), std::vector<Slot>{5});
    EXPECT_EQ(read.candidates("qq\xc3\xa9\xc3\xa9"), std::vector<Slot>{6});
    EXPECT_EQ(read.candidates("\x80x"), std::vector<Slot>{7});
}

// Texts with more distinct grams than one sorted run holds, and the same few grams over and over.
TEST(SessionSearchIndex, DistinctGramsAreEachGramOfTheTextsOnce) {
    std::mt19937 random(7);
    std::string bytes(300000, ' ');
    for (char& c : bytes)
        c = static_cast<char>(random() % 256);
    std::string repeated;
    for (int i = 0; i < 50000; ++i)
        repeated += i % 7 == 0 ? "abc" : "abd";
    for (const std::vector<std::string>& texts :
         {std::vector<std::string>{bytes}, {repeated, bytes.substr(0, 1000)}, {"", "x"}, {}}) {
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        EXPECT_EQ(SessionSearchIndex::distinctGrams(views), sortedOnce(texts)) << texts.size();
    }
}

// Indexes built apart and joined answer as the one index built from the same texts in the same order: dead
// slots stay dead, numbering goes on after the join, and a compaction of the joined index keeps it right.
TEST(SessionSearchIndex, JoinedPartsAnswerAsOneIndex) {
    std::mt19937 random(82);
    auto text = [&](size_t length) {
        std::string t;
        for (size_t i = 0; i < length; ++i)
            t += "abc\n\xe4\xb8"[random() % 6];
        return t;
    };
    SessionSearchIndex whole;
    std::vector<SessionSearchIndex> parts(4); // the third stays empty
    const size_t sizes[] = {700, 1, 0, 1300};
    Slot next = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        for (size_t k = 0; k < sizes[p]; ++k, ++next) {
            const std::vector<std::string> texts{text(random() % 10), text(random() % 30)};
            ASSERT_EQ(addText(whole, texts), next);
            ASSERT_EQ(addText(parts[p], texts), k);
            if (random() % 4 == 0) {
                whole.remove(next);
                parts[p].remove(static_cast<Slot>(k));
            }
        }
    }
    SessionSearchIndex joined;
    Slot expectedFirst = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        EXPECT_EQ(joined.append(std::move(parts[p])), expectedFirst);
        expectedFirst += static_cast<Slot>(sizes[p]);
    }
    ASSERT_EQ(joined.slotCount(), whole.slotCount());
    ASSERT_EQ(joined.liveCount(), whole.liveCount());
    auto same = [&](const std::string& context) {
        for (int n = 0; n < 300; ++n) {
            const std::string needle = text(1 + random() % 5);
            ASSERT_EQ(joined.candidates(needle), whole.candidates(needle)) << context << ": " << needle;
        }
    };
    same("joined");
    EXPECT_EQ(addText(joined, {"zebra"}), addText(whole, {"zebra"}));
    EXPECT_EQ(joined.candidates("zebra"), std::vector<Slot>{next});
    for (Slot slot = 0; slot < next; slot += 2) {
        joined.remove(slot);
        whole.remove(slot);
    }
    ASSERT_TRUE(joined.wantsCompaction());
    EXPECT_EQ(joined.compact(), whole.compact());
    same("compacted");
}

// Grams that share their first two bytes fill all 256 places of the third, in whatever order they come: a
// three-byte needle's candidates are exactly the live slots holding it, also once the index is joined from
// parts, compacted and given back its room.
TEST(SessionSearchIndex, EveryThirdByteOfATwoByteStartFindsItsOwnSlots) {
    std::mt19937 random(256);
    const std::vector<std::string> starts = {"ab", std::string("\x00\xff", 2), "\x80\x7f"};
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        for (size_t k = random() % 12; k > 0; --k)
            t += starts[random() % starts.size()] + static_cast<char>(random() % 256);
        texts.push_back(t);
    }
    SessionSearchIndex whole;
    std::vector<SessionSearchIndex> parts(2);
    for (size_t i = 0; i < texts.size(); ++i) {
        addText(whole, {texts[i]});
        addText(parts[i < 150 ? 0 : 1], {texts[i]});
    }
    SessionSearchIndex joined;
    joined.append(std::move(parts[0]));
    joined.append(std::move(parts[1]));
    auto exact = [&](const SessionSearchIndex& index, const std::string& context) {
        for (const std::string& start : starts)
            for (int third = 0; third < 256; ++third) {
                const std::string needle = start + static_cast<char>(third);
                std::vector<Slot> holding;
                for (Slot slot = 0; slot < texts.size(); ++slot)
                    if (index.isLive(slot) && texts[slot].find(needle) != std::string::npos)
                        holding.push_back(slot);
                ASSERT_EQ(index.candidates(needle), holding) << context << ": third byte " << third;
            }
    };
    exact(whole, "one index");
    exact(joined, "joined");
    for (Slot slot = 0; slot < texts.size(); ++slot)
        if (slot % 3 != 0) joined.remove(slot);
    const std::vector<Slot> renumbered = joined.compact();
    std::vector<std::string> kept;
    for (Slot slot = 0; slot < texts.size(); ++slot)
        if (renumbered[slot] != SessionSearchIndex::kNoSlot) kept.push_back(texts[slot]);
    texts = std::move(kept);
    joined.shrinkToFit();
    exact(joined, "compacted");
}

Path writeSession(const Path& dir, const std::string& fileName, const PylonSession& s) {
    writeText(dir / fileName, dumpPretty(Json(s)));
    return dir / fileName;
}

// What a search must find in a store loaded from its files (enough files for several loading threads, a
// damaged file and two files holding one id among them): the sessions whose folded title, or one of whose
// folded messages, holds the folded query. The same after changes and after the store is opened again.
TEST(SessionStoreSearchIndex, LoadedStoreFindsWhatItsTextsHold) {
    TempHome home;
    const Path base = home.path() / "data";
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    const std::vector<PylonSession> marked = {
        session("login", "Login Page", {"the form posts twice", "FIXED in Parser.cpp"}),
        session("cjk", "修复登录页面", {"登录页面的错误已经修复", "测试通过"}),
        session("accents", "ÉCOLE d'été", {"Ça marche à Noël", "ΣΊΣΥΦΟΣ"}),
        session("mixed", "Misc", {"TypeError: cannot read property", "tail end"}),
        session("dup", "Duplicate", {"older copy walrus"}),
    };
    constexpr int kFillers = 1500;
    for (int i = 0; i < kFillers; ++i)
        writeSession(dir, "f" + std::to_string(i) + ".json",
                     session("filler-" + std::to_string(i), "Note " + std::to_string(i),
                             {"lorem ipsum " + std::to_string(i * 7)}));
    // Scattered among the fillers' names, so that they fall to different loading threads.
    writeSession(dir, "f1.json2", marked[0]); // not a session file's name: ignored
    writeSession(dir, "f0a.json", marked[0]);
    writeSession(dir, "f5x.json", marked[1]);
    writeSession(dir, "f9z.json", marked[2]);
    writeSession(dir, "f42z.json", marked[3]);
    writeSession(dir, "f100a.json", marked[4]);
    writeSession(dir, "f99z.json",
                 session("dup", "Duplicate", {"newer copy narwhal"})); // the later name wins
    writeText(dir / "f777a.json", "{\"id\": \"broken\", \"title\": \"walrus");

    struct Query {
        const char* query;
        std::vector<std::string> ids;
    };
    const std::vector<Query> table = {
        {"login", {"login"}},
        {"  LOGIN ", {"login"}},
        {"login page", {"login"}},
        {"fixed in parser", {"login"}},
        {"twice\nfixed", {}}, // across two messages: no hit
        {"登录", {"cjk"}},
        {"页面的错误", {"cjk"}},
        {"修复", {"cjk"}},
        {"测", {"cjk"}},
        {"école", {"accents"}},
        {"ÉCOLE D'ÉTÉ", {"accents"}},
        {"ça", {"accents"}},
        {"noël", {"accents"}},
        {"σίσυφ", {"accents"}},
        {"typeerror", {"mixed"}},
        {"TYPEERROR: CANNOT", {"mixed"}},
        {"walrus", {}},
        {"narwhal", {"dup"}},
        {"é", {"accents"}}, // two bytes: a prefix of grams
        {"zzq", {}},
        {"ipsum 10437", {"filler-1491"}},
    };
    // One byte: every session holding it, fillers included.
    auto holding = [&](const std::string& needle) {
        std::set<std::string> ids;
        for (int i = 0; i < kFillers; ++i)
            if (Text::lowercase("Note " + std::to_string(i) + "\nlorem ipsum " + std::to_string(i * 7))
                    .find(needle) != std::string::npos)
                ids.insert("filler-" + std::to_string(i));
        return ids;
    };
    auto check = [&](const SessionStore& store, const std::string& context) {
        for (const Query& q : table)
            EXPECT_EQ(found(store, q.query), q.ids) << context << ": " << q.query;
        for (const std::string needle : {"9", "n", "7"}) {
            std::set<std::string> expected = holding(needle);
            for (const std::string& id : found(store, needle))
                if (Text::startsWith(id, "filler-")) {
                    EXPECT_EQ(expected.erase(id), 1u) << context << ": " << id;
                }
            EXPECT_TRUE(expected.empty()) << context << ": " << needle << " missed " << expected.size();
        }
        EXPECT_EQ(store.list(std::nullopt, std::nullopt, 1, 0).total, kFillers + 4 + 1);
    };
    {
        SessionStore store(base);
        check(store, "loaded");
        ASSERT_TRUE(store.rename("login", "Sign-in page", std::nullopt, std::nullopt));
        ASSERT_TRUE(store.appendMessage("mixed", said("now with a walrus"), false));
        EXPECT_TRUE(found(store, "login page").empty());
        EXPECT_EQ(found(store, "walrus"), std::vector<std::string>{"mixed"});
    }
    // Opened again: the renamed title's words, the appended message, every session in the list.
    SessionStore reopened(base, nullptr, SessionStore::Loading::later);
    reopened.loadInBackground();
    EXPECT_EQ(found(reopened, "sign-in"), std::vector<std::string>{"login"});
    EXPECT_EQ(found(reopened, "walrus"), std::vector<std::string>{"mixed"});
    EXPECT_EQ(found(reopened, "fixed in parser"), std::vector<std::string>{"login"});
    std::set<std::string> listed;
    for (const PylonSession& s : reopened.list(std::nullopt, std::nullopt, 5000, 0).items)
        listed.insert(s.id);
    EXPECT_EQ(listed.size(), kFillers + 4u + 1u);
    EXPECT_TRUE(listed.count("dup") && listed.count("cjk") && !listed.count("broken"));
}

// Every way a session changes keeps the search in step: a word written after the store was opened is
// found, and a word that left (its session deleted, renamed, rewritten or its file removed) is not.
TEST(SessionStoreSearchIndex, SearchFollowsEveryWritePath) {
    TempHome home;
    const Path base = home.path() / "data";
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    writeText(dir / "seeded.json", Json(session("seeded", "Seeded", {"an aardvark at start"})).dump());
    SessionStore store(base, nullptr, SessionStore::Loading::later);
    store.loadInBackground();
    EXPECT_EQ(found(store, "aardvark"), std::vector<std::string>{"seeded"});

    const PylonSession created = store.create("codex", "/p", "", "", "", false);
    const std::vector<std::string> createdOnly{created.id};
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::vector<std::string>>> expected; // word -> ids
    };
    const std::vector<Step> steps = {
        {"message appended",
         [&] { ASSERT_TRUE(store.appendMessage(created.id, said("the Bison grazes"), true)); },
         {{"bison", createdOnly}}},
        {"tool message",
         [&] { ASSERT_TRUE(store.upsertToolMessage(created.id, "c1", "Bash", "ran cobra", "ok")); },
         {{"cobra", createdOnly}, {"bison", createdOnly}}},
        {"tool message rewritten",
         [&] { ASSERT_TRUE(store.upsertToolMessage(created.id, "c1", "Bash", "ran dingo", "ok")); },
         {{"cobra", {}}, {"dingo", createdOnly}}},
        {"renamed",
         [&] { ASSERT_TRUE(store.rename(created.id, "Emu notes", std::nullopt, std::nullopt)); },
         {{"emu n", createdOnly}, {"bison grazes", createdOnly}}},
        {"renamed again",
         [&] { ASSERT_TRUE(store.rename(created.id, "Ferret", std::nullopt, std::nullopt)); },
         {{"emu", {}}, {"ferret", createdOnly}}},
        {"saved whole (a fork)",
         [&] { store.upsert(session("fork-1", "Gecko · 分叉", {"the bison again"})); },
         {{"gecko", {"fork-1"}},
          {"bison",
           {created.id < "fork-1" ? created.id : "fork-1", created.id < "fork-1" ? "fork-1" : created.id}}}},
        {"saved whole over itself",
         [&] { store.upsert(session("fork-1", "Heron", {"hyena"})); },
         {{"gecko", {}}, {"hyena", {"fork-1"}}, {"bison", createdOnly}}},
        {"deleted",
         [&] { ASSERT_TRUE(store.remove("fork-1", std::nullopt, std::nullopt)); },
         {{"hyena", {}}, {"heron", {}}}},
        {"written by another process",
         [&] { writeText(dir / "other.json", Json(session("other", "Ibis", {"a jackal"})).dump()); },
         {{"jackal", {"other"}}, {"ibis", {"other"}}}},
        {"rewritten by another process",
         [&] { writeText(dir / "other.json", Json(session("other", "Ibis", {"a koala"})).dump()); },
         {{"jackal", {}}, {"koala", {"other"}}}},
        {"removed by another process",
         [&] { std::filesystem::remove(dir / "other.json"); },
         {{"koala", {}}, {"ibis", {}}}},
        {"seeded one deleted",
         [&] { ASSERT_TRUE(store.remove("seeded", std::nullopt, std::nullopt)); },
         {{"aardvark", {}}}},
    };
    for (const Step& step : steps) {
        step.change();
        for (const auto& [word, ids] : step.expected)
            EXPECT_EQ(found(store, word), ids) << step.what << ": " << word;
    }
    // What the files hold is what a store opened afresh finds.
    SessionStore reopened(base);
    EXPECT_EQ(found(reopened, "bison"), createdOnly);
    EXPECT_EQ(found(reopened, "ferret"), createdOnly);
    EXPECT_TRUE(found(reopened, "aardvark").empty());
    EXPECT_TRUE(found(reopened, "hyena").empty());
}

// A change indexes only what it added beside the grams the session had: every word of every appended
// message, tool message and title stays findable, in a session with a file and in one held in memory, past
// the changes after which a session is indexed whole again and past the compactions of the index.
TEST(SessionStoreSearchIndex, AddedTextsAreFoundThroughRegroupingAndCompaction) {
    TempHome home;
    const Path base = home.path() / "data";
    SessionStore store(base);
    const std::string filed = store.create("codex", "/p", "", "", "", false).id;
    store.upsert(session("../held", "Held", {"a quokka first"}));
    std::vector<std::pair<std::string, std::string>> written; // word -> session
    for (int i = 0; i < 2500; ++i) {
        const std::string word = "Wörd" + std::to_string(i) + "x";
        ASSERT_TRUE(store.appendMessage("../held", said("the " + word + " said"), false));
        written.emplace_back(Text::lowercase(word), "../held");
        if (i % 25 == 0) {
            const std::string mark = "Mark" + std::to_string(i) + "y";
            ASSERT_TRUE(store.appendMessage(filed, said(mark + " 中文"), true));
            written.emplace_back(Text::lowercase(mark), filed);
        }
        if (i % 500 == 0) {
            ASSERT_TRUE(store.upsertToolMessage(filed, "t", "Bash", "tool" + std::to_string(i) + "z", "ok"));
            ASSERT_TRUE(
                store.rename("../held", "Title" + std::to_string(i) + "w", std::nullopt, std::nullopt));
        }
    }
    for (size_t k = 0; k < written.size(); k += 7)
        EXPECT_EQ(found(store, written[k].first), std::vector<std::string>{written[k].second}) << k;
    EXPECT_EQ(found(store, written.back().first), std::vector<std::string>{"../held"});
    EXPECT_EQ(found(store, "quokka"), std::vector<std::string>{"../held"});
    EXPECT_EQ(found(store, "tool2000z"), std::vector<std::string>{filed});
    EXPECT_TRUE(found(store, "tool1500z").empty()); // replaced by the tool message's later text
    EXPECT_EQ(found(store, "title2000w"), std::vector<std::string>{"../held"});
    EXPECT_TRUE(found(store, "title1500w").empty());
    EXPECT_TRUE(found(store, "wörd2500x").empty());
    EXPECT_EQ(store.search("wörd", std::nullopt, 100000).size(), 1u); // one hit a session
    EXPECT_EQ(found(SessionStore(base), "mark2475y"), std::vector<std::string>{filed});
}

// Sessions held in memory (ids that never become paths) change without a file write, so many changes run
// quickly: enough of them to compact the index several times over, after which it still finds what is there.
TEST(SessionStoreSearchIndex, ManyChangesCompactTheIndexAndKeepItRight) {
    TempHome home;
    SessionStore store(home.path() / "data");
    store.upsert(session("../steady", "Steady", {"a lemur stays"}));
    for (int i = 0; i < 5000; ++i)
        store.upsert(session("../moving", "Moving", {"word" + std::to_string(i)}));
    EXPECT_EQ(found(store, "lemur"), std::vector<std::string>{"../steady"});
    EXPECT_EQ(found(store, "word4999"), std::vector<std::string>{"../moving"});
    EXPECT_TRUE(found(store, "word4998").empty());
    EXPECT_EQ(found(store, "word").size(), 1u);
}

// Loaded after construction: every operation that needs the index waits for the load, and one that comes
// before the load was started loads it itself.
TEST(SessionStoreSearchIndex, OperationsDuringALaterLoadSeeEverySession) {
    TempHome home;
    const Path base = home.path() / "data";
    std::filesystem::create_directories(base / "sessions");
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
        PylonSession s =
            session("s" + std::to_string(i), "Item " + std::to_string(i), {"mole " + std::to_string(i)});
        writeText(base / "sessions" / (s.id + ".json"), Json(s).dump());
    }
    {
        SessionStore store(base, nullptr, SessionStore::Loading::later);
        EXPECT_FALSE(store.loaded());
        store.loadInBackground();
        EXPECT_EQ(store.list(std::nullopt, std::nullopt, 10, 0).total, kFiles);
        EXPECT_TRUE(store.loaded());
        EXPECT_EQ(found(store, "mole 2999"), std::vector<std::string>{"s2999"});
    }
    {
        SessionStore store(base, nullptr, SessionStore::Loading::later);
        EXPECT_EQ(store.search("mole 299", std::nullopt, 100).size(), 11u); // 299, 2990-2999
        EXPECT_TRUE(store.loaded());
        store.loadInBackground(); // already loaded: nothing to do
        EXPECT_EQ(store.list(std::nullopt, std::nullopt, 10, 0).total, kFiles);
    }
    // Ended while loading: the destructor stops the load and writes nothing.
    SessionStore(base, nullptr, SessionStore::Loading::later).loadInBackground();
    EXPECT_EQ(SessionStore(base).list(std::nullopt, std::nullopt, 1, 0).total, kFiles);
}

} // namespace search_index_test
