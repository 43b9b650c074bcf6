/*
 * Pins the text that preparePrompt puts before a prompt and the rules by which
 * GeneratedMediaDetector turns text and folders into a list of image paths. The tests write small
 * files under a temporary home, set modification times where the detector chooses by time, and
 * compare the whole ordered list of paths. A path that is named but has no file must not appear,
 * so each expected image is created first. The later tests feed text through ImageReferenceScanner
 * in pieces and expect the same list as from the whole string.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/GeneratedMediaDetector.hpp"
#include "support/TempHome.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zerva {
namespace {

namespace G = GeneratedMediaDetector;
using std::chrono::seconds;

// Expected when the ratio setting is missing, empty or "auto"; the table below has a case for
// each.
const std::string kAuto = "由模型自动决定最合适的画幅比例";
const std::string kSearchNote =
    "[对话设置] 当前已关闭联网搜索，请优先基于模型自身知识作答，不要主动联网查询。";

// Spells out the expected note in full, so a change to the production wording has to be made here
// as well. The aspect text lands inside the full-width brackets, and a blank separates the target
// path from the comma after it.
std::string imageNote(const std::string& aspect, const std::string& target) {
    return "[图片生成请求] 请调用你的原生生图工具或图像生成能力为下方需求生成高质量图片（" + aspect +
           "），务必将生成的 PNG 图片保存或复制到：" + target +
           " ，并在最终回复中明确附带生成图片的文件绝对路径。";
}

// Takes the timestamp's count as microseconds and splits it: 1,500,000 becomes 1 s and 500,000,000
// ns. Access and modification time get the same value. A failed ASSERT_EQ leaves only this helper,
// not the test that called it.
void setModified(const std::filesystem::path& p, Timestamp when) {
    auto us = when.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = us / 1000000;
    times[0].tv_nsec = times[1].tv_nsec = (us % 1000000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The content is not a real image, so these tests rest on names, existence and times alone.
// Creating a file also changes its folder's modification time, so a test that needs a certain
// folder time must set it after the last touch.
void touch(const std::filesystem::path& p, std::optional<Timestamp> when = std::nullopt) {
    std::filesystem::create_directories(p.parent_path());
    testing::writeText(p, "img");
    if (when) setModified(p, *when);
}

// The image note needs both a target and image_gen equal to "true"; "True" does not count. With
// both notes the image note comes first, one newline joins them, and an empty line separates them
// from the prompt. The cases hold references to the profiles, so these must be declared before the
// table and outlive it.
TEST(PreparePromptTest, NotesTable) {
    AgentProfile chat("gpt", AgentKind::gpt);
    chat.supportsWorkspaces = false;
    AgentProfile workspace("codex", AgentKind::codex);
    workspace.supportsWorkspaces = true;
    AgentProfile workspaceGpt = chat;
    workspaceGpt.supportsWorkspaces = true;
    std::optional<std::string> target = "/h/.zerva/generated-images/img-1.png";
    struct Case {
        const char* name;
        const AgentProfile& agent;
        std::map<std::string, std::string> settings;
        std::optional<std::string> target;
        std::string expected;
    } cases[] = {
        {"no notes", chat, {}, std::nullopt, "draw"},
        {"image without target", chat, {{"image_gen", "true"}}, std::nullopt, "draw"},
        {"auto ratio",
         chat,
         {{"image_gen", "true"}, {"image_aspect_ratio", "auto"}},
         target,
         imageNote(kAuto, *target) + "\n\ndraw"},
        {"empty ratio",
         workspace,
         {{"image_gen", "true"}, {"image_aspect_ratio", ""}},
         target,
         imageNote(kAuto, *target) + "\n\ndraw"},
        {"given ratio",
         workspace,
         {{"image_gen", "true"}, {"image_aspect_ratio", "16:9"}},
         target,
         imageNote("画幅比例请设为 16:9", *target) + "\n\ndraw"},
        {"both notes",
         chat,
         {{"image_gen", "true"}, {"web_search", "false"}},
         target,
         imageNote(kAuto, *target) + "\n" + kSearchNote + "\n\ndraw"},
        {"search note only for chat gpt/gemini",
         chat,
         {{"web_search", "false"}},
         std::nullopt,
         kSearchNote + "\n\ndraw"},
        {"never for workspace profiles", workspaceGpt, {{"web_search", "false"}}, std::nullopt, "draw"},
        {"image_gen must be exactly true", chat, {{"image_gen", "True"}}, target, "draw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentExecutionCoordinator::preparePrompt("draw", c.agent, c.settings, c.target), c.expected)
            << c.name;
}

// The prompt has five marked lines but yields two paths: the second mention of a.PNG, the missing
// file and the text file drop out. Blanks around marker and path are ignored, "~" is expanded to
// the home folder, and ".PNG" counts as an image extension.
TEST(GeneratedMediaDetectorTest, ExtractsExistingUploadedImagesOnce) {
    testing::TempHome home;
    touch(home.path() / "up" / "a.PNG");
    touch(home.path() / "up" / "b.heic");
    touch(home.path() / "up" / "notes.txt");
    std::string prompt =
        "look\n  [已上传文件]  ~/up/a.PNG \n[已上传文件] " + (home.path() / "up/b.heic").string() +
        "\n[已上传文件] ~/up/a.PNG\n[已上传文件] ~/up/missing.png\n[已上传文件] ~/up/notes.txt";
    EXPECT_EQ(G::extractUploadedImagePaths(prompt),
              (std::vector<std::string>{(home.path() / "up/a.PNG").string(),
                                        (home.path() / "up/b.heic").string()}));
    EXPECT_TRUE(G::extractUploadedImagePaths("no marker ~/up/a.PNG").empty());
    // Given in pieces, cut anywhere (inside the marker, a path, a line's end), the prompt names the same.
    for (size_t cut = 0; cut <= prompt.size(); ++cut) {
        // At cut 0 the first piece is empty and at the full size the last one is. The empty piece
        // in the middle shows that a piece boundary does not count as the end of a line.
        const std::string_view whole(prompt);
        const std::string_view pieces[] = {whole.substr(0, cut), "", whole.substr(cut)};
        EXPECT_EQ(G::extractUploadedImagePaths(pieces), G::extractUploadedImagePaths(prompt)) << cut;
    }
}

// Reserving makes the folder but not the file, since the agent is the one to write it. The name is
// "img-", eight characters, a dash, one character and ".png": 4 + 8 + 1 + 1 + 4 = 18. The size
// check is an ASSERT because the index and the substr calls after it rely on that length.
TEST(GeneratedMediaDetectorTest, TargetPathIsReservedInTheImagesFolder) {
    testing::TempHome home;
    std::string path = G::prepareTargetImagePath();
    auto p = std::filesystem::path(path);
    EXPECT_EQ(p.parent_path(), home.path() / ".zerva" / "generated-images");
    EXPECT_TRUE(std::filesystem::is_directory(p.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(p));
    std::string name = p.filename().string();
    ASSERT_EQ(name.size(), 18u) << name;
    EXPECT_EQ(name.substr(0, 4), "img-");
    EXPECT_EQ(name[12], '-');
    EXPECT_EQ(name.substr(14), ".png");
}

TEST(GeneratedMediaDetectorTest, FindsImagesNamedInTheReply) {
    testing::TempHome home;
    auto dir = home.path() / "shots";
    for (const char* n : {"t.png", "at.png", "md file.png", "tick.jpg", "tool.webp", "up.png", "pic.heic"})
        touch(dir / n);
    std::string d = dir.string();
    std::string reply = "target again " + d + "/t.png\n@image:<" + d + "/at.png>\n![x](file://" + d +
                        "/md%20file.png)\nsee `" + d + "/tick.jpg`, and " + d + "/up.png and " + d +
                        "/pic.heic and " + d + "/missing.png";
    // t.png is both the target and named in the reply, yet is listed once, in front. up.png is
    // left out as an upload although its path is spelled with "/./", so paths are compared in
    // normalized form. The .heic file exists but is not reported here, while
    // extractUploadedImagePaths accepts that extension. "%20" is decoded, and the full stop after
    // tool.webp is not taken as part of the name.
    auto found = G::detectGeneratedImages(reply, {"wrote " + d + "/tool.webp."}, d + "/t.png",
                                          {d + "/./up.png"}, Dates::now(), false);
    EXPECT_EQ(found, (std::vector<std::string>{d + "/t.png", d + "/at.png", d + "/md file.png",
                                               d + "/tick.jpg", d + "/tool.webp"}));
}

// A file written 3 s before the start is still taken and one from 6 s before is not, so the scan
// allows some slack before the turn. With the last argument false the folder is not scanned, and
// the same fresh file goes unreported.
TEST(GeneratedMediaDetectorTest, FallbackScanTakesRecentFilesOnly) {
    testing::TempHome home;
    Timestamp start = Dates::now();
    auto images = home.path() / ".zerva" / "generated-images";
    touch(images / "fresh.png", start - seconds(3));
    touch(images / "stale.png", start - seconds(6));
    auto found = G::detectGeneratedImages("", {}, std::nullopt, {}, start, true);
    EXPECT_EQ(found, std::vector<std::string>{(images / "fresh.png").string()});
    EXPECT_TRUE(G::detectGeneratedImages("", {}, std::nullopt, {}, start, false).empty());
}

// conv-new and conv-mid are the two newest folders, with six images between them. The newest three
// of those are m.png (+10 s), n4.png (+4 s) and n3.png (+3 s). o.png is the newest file of all
// (+20 s), but its folder comes third and is not looked into.
TEST(GeneratedMediaDetectorTest, BrainFallbackLooksIntoTheTwoNewestFoldersAndTakesThree) {
    testing::TempHome home;
    Timestamp start = Dates::now();
    auto brain = home.path() / ".gemini" / "antigravity" / "brain";
    for (int i = 0; i < 5; ++i)
        touch(brain / "conv-new" / ("n" + std::to_string(i) + ".png"), start + seconds(i));
    touch(brain / "conv-mid" / "m.png", start + seconds(10));
    touch(brain / "conv-old" / "o.png", start + seconds(20));
    // Folder times decide which conversations are looked into.
    auto setDir = [&](const char* name, int offset) { setModified(brain / name, start + seconds(offset)); };
    // These calls must follow the touches above, because adding a file would reset the folder's
    // time.
    setDir("conv-new", 300);
    setDir("conv-mid", 200);
    setDir("conv-old", 100);
    auto found = G::detectGeneratedImages("", {}, std::nullopt, {}, start, true);
    EXPECT_EQ(found, (std::vector<std::string>{(brain / "conv-mid/m.png").string(),
                                               (brain / "conv-new/n4.png").string(),
                                               (brain / "conv-new/n3.png").string()}));
}

} // namespace
} // namespace zerva

namespace zerva {
namespace {

// A long reply naming images at its start, in its middle and at its end, read whole and in the pieces a
// stream brings it in: the same images in the same order, whatever the cuts.
TEST(GeneratedMediaDetectorTest, ImagesInALongReplyAreFoundWhereverThePiecesAreCut) {
    testing::TempHome home;
    auto dir = home.path() / "shots";
    for (const char* n : {"start.png", "mid dle.jpg", "alt.webp", "end.gif", "url.png", "tool.png"})
        touch(dir / n);
    const std::string d = dir.string();
    std::string filler;
    // The accent written as a combining mark and the joined emoji put multi-byte sequences
    // throughout the text, so that small pieces cut through the middle of characters.
    while (filler.size() < 300000)
        filler += "The quick brown fox. 第一段文字，包含中文。 e\u0301 \U0001F469\u200D\U0001F4BB done.\n";
    const std::string blankFree(70000, 'x'); // longer than any stretch is held whole
    const std::string reply = "@image:<" + d + "/start.png> " + filler +
                              "![an image whose alt text\nruns on](" + d + "/alt.webp) " + filler +
                              "file://" + d + "/mid%20dle.jpg " + blankFree + " " + filler + "`" + d +
                              "/end.gif`\n" + "file://" + d + "/url.png";
    const std::vector<std::string> expected = {d + "/start.png", d + "/alt.webp", d + "/mid dle.jpg",
                                               d + "/url.png",   d + "/end.gif",  d + "/tool.png"};
    const std::vector<std::string> tools = {"no image here", "wrote " + d + "/tool.png."};
    EXPECT_EQ(G::detectGeneratedImages(reply, tools, std::nullopt, {}, Dates::now(), false), expected);
    // Pieces of one byte split each marker, path and multi-byte character; the largest size still
    // cuts the blank-free stretch of 70,000 bytes at least once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{50}, size_t{4096}, size_t{65537}}) {
        G::ImageReferenceScanner streamed, toolOutputs;
        for (size_t at = 0; at < reply.size(); at += piece)
            streamed.append(std::string_view(reply).substr(at, piece));
        for (const auto& output : tools) {
            // The newline keeps the end of one output from running into the start of the next and
            // forming a path that neither contains.
            toolOutputs.append("\n");
            toolOutputs.append(output);
        }
        // The final text repeats the streamed reply: its images are taken once.
        G::ImageReferenceScanner finalText;
        finalText.append(reply);
        EXPECT_EQ(G::detectGeneratedImages({&finalText, &streamed, &toolOutputs}, std::nullopt, {},
                                           Dates::now(), false),
                  expected)
            << "pieces of " << piece;
    }
}

// Each form a reference can take is read, whatever the case of its extension, even one whose extension is
// written as an escape.
TEST(GeneratedMediaDetectorTest, EveryFormOfReferenceIsReadInAStreamedReply) {
    testing::TempHome home;
    const std::string d = (home.path() / "pics").string();
    for (const char* n : {"UP.PNG", "b.Jpeg", "c.png"})
        touch(std::filesystem::path(d) / n);
    // In the last case c.png does exist, so the empty result comes from the blanks that break up
    // its extension and not from a missing file. "%2E" stands for the dot, so that extension can
    // be recognised only after decoding.
    struct Case {
        std::string text;
        std::vector<std::string> found;
    } cases[] = {
        {"see " + d + "/UP.PNG now", {d + "/UP.PNG"}},
        {"![x](" + d + "/b.Jpeg)", {d + "/b.Jpeg"}},
        {"@IMAGE:file://" + d + "/c%2Epng done", {d + "/c.png"}},
        {"see " + d + "/c.pn g and " + d + "/c. png", {}},
    };
    for (const Case& c : cases) {
        G::ImageReferenceScanner scanner;
        for (size_t at = 0; at < c.text.size(); at += 3)
            scanner.append(std::string_view(c.text).substr(at, 3));
        EXPECT_EQ(G::detectGeneratedImages({&scanner}, std::nullopt, {}, Dates::now(), false), c.found)
            << c.text;
    }
}

} // namespace
} // namespace zerva
