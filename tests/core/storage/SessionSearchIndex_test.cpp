#include "core/storage/SessionSearchIndex.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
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
    SessionSearchIndex::finishGrams(grams);
    return index.add(grams);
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
    for (const SessionStore::SearchHit& hit : store.search(word, std::nullopt, 100))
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
