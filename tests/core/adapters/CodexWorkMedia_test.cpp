/*
 * Checks how image references are pulled out of JSON items and plain text. Inline base64 data is
 * decoded and written to a staging folder under a name made from its digest, while paths and URLs
 * are filtered, resolved against a working directory and returned in the order found. Both routes
 * end in a list of path strings, and a set of seen values keeps duplicates out across calls.
 * Temporary homes hold the staged files, so the expected paths can be computed from the bytes.
 */
#include "core/adapters/CodexWorkMedia.hpp"
#include "platform/Crypto.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using testing::TempHome;
using Paths = std::vector<std::string>;

// Pads a file signature to the given size with a filler byte. The size matters: 60 bytes encode to
// 80 base64 characters, which is enough to count as inline data, while 48 bytes encode to 64,
// which is not.
std::string bytesWithHeader(std::string header, size_t size) {
    header.resize(size, '\x07');
    return header;
}
const std::string kPng = bytesWithHeader(std::string("\x89PNG\r\n\x1a\n", 8), 60);
const std::string kJpeg = bytesWithHeader("\xFF\xD8\xFF\xE0", 60);
// The length has to be given because the header contains zero bytes. Without it the string would
// end after "RIFF" and the format name would be lost.
const std::string kWebp = bytesWithHeader(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), 60);

// Computes where an image must land: the hex SHA-256 of the decoded bytes plus the extension.
// Equal bytes with equal extensions therefore share one file. It does not look at the disk.
std::string staged(const TempHome& home, const std::string& bytes, const std::string& ext) {
    return (home.dataRoot() / "CodexWorkMedia" / (Crypto::toHex(Crypto::sha256(bytes)) + "." + ext)).string();
}

Paths collect(const std::string& json, std::optional<std::string> cwd = std::nullopt) {
    return CodexWorkMedia::collectPaths(Json::parse(json), cwd);
}

TEST(CodexWorkMedia, StagesInlineImagesOnceByTheirDigest) {
    TempHome home;
    Json item = {{"type", "image_generation_call"}, {"result", Crypto::base64Encode(kPng)}};
    Paths into;
    std::set<std::string> seen;
    CodexWorkMedia::collectPaths(item, std::nullopt, into, seen);
    // The same list and set go in again, so the image is recognised and the list keeps one entry.
    CodexWorkMedia::collectPaths(item, std::nullopt, into, seen);
    ASSERT_EQ(into, Paths{staged(home, kPng, "png")});
    EXPECT_EQ(testing::readText(into[0]), kPng);

    std::string jpegURL = "data:image/jpeg;base64," + Crypto::base64Encode(kJpeg);
    std::string webp = Crypto::base64Encode(kWebp);
    // A type hint decides the extension even against the bytes: JPEG bytes marked image/png are
    // staged as .png. With no hint the signature decides, and bytes without a known one are
    // refused. A hint that is not a supported image type, such as text/plain or image/svg+xml,
    // gives nothing.
    const std::pair<Json, Paths> cases[] = {
        // nested URL objects are staged in any object; a path there is not resolved
        {{{"type", "message"}, {"content", {{{"image_url", {{"url", jpegURL}}}}}}},
         {staged(home, kJpeg, "jpg")}},
        {{{"image_url", {{"url", "/tmp/a.png"}}}}, {}},
        // a media type makes "data" count in any object
        {{{"mimeType", "image/webp"}, {"data", webp}}, {staged(home, kWebp, "webp")}},
        {{{"mime_type", "text/plain"}, {"data", webp}}, {}},
        // the hint names the type even when the bytes do not
        {{{"type", "image"}, {"mime_type", "image/png"}, {"data", Crypto::base64Encode(kJpeg)}},
         {staged(home, kJpeg, "png")}},
        // without a hint the bytes decide
        {{{"type", "outputImage"}, {"b64_json", Crypto::base64Encode(kJpeg)}}, {staged(home, kJpeg, "jpg")}},
        {{{"type", "image"}, {"result", "data:image/svg+xml;base64," + Crypto::base64Encode(kPng)}}, {}},
        {{{"type", "image"}, {"result", Crypto::base64Encode(bytesWithHeader("text", 60))}}, {}},
        // 64 characters are too few for inline data; a result array is searched as a container
        {{{"type", "image"}, {"result", Crypto::base64Encode(kPng.substr(0, 48))}}, {}},
        {{{"type", "image"}, {"result", {{{"url", jpegURL}}}}}, {staged(home, kJpeg, "jpg")}},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(CodexWorkMedia::collectPaths(value, "/w"), expected) << value;
}

TEST(CodexWorkMedia, ResolvesPathsOfImageItemsAndURLs) {
    // The columns are the item, the working directory and the expected paths. "shots/a.png"
    // becomes "/w/shots/a.png" with "/w" or "/w/", and is dropped when the directory is absent or
    // empty. A path starting with "~/" needs no directory and is kept as written. File URLs are
    // percent-decoded, so "a%20b.png" becomes "a b.png".
    const std::tuple<const char*, std::optional<std::string>, Paths> cases[] = {
        {R"({"type":"localImage","path":"shots/a.png"})", "/w", {"/w/shots/a.png"}},
        {R"({"type":"localImage","path":"shots/a.png"})", "/w/", {"/w/shots/a.png"}},
        {R"({"type":"localImage","path":"shots/a.png"})", std::nullopt, {}},
        {R"({"type":"localImage","path":"shots/a.png"})", "", {}},
        {R"({"type":"image","path":"~/Desktop/a.png"})", std::nullopt, {"~/Desktop/a.png"}},
        {R"({"type":"image","path":"https://x/a.png","savedPath":"data:image/png;base64,AAAA"})", "/w", {}},
        {R"({"type":"view_image_tool_call","saved_path":" /o/b.JPG ","file_path":"/o/b.JPG"})",
         "/w",
         {"/o/b.JPG"}},
        {R"({"type":"image","path":"/o/notes.txt"})", "/w", {}},
        {R"({"type":"message","path":"/o/a.png"})", "/w", {}}, // path keys count only in image items
        {R"({"url":"/tmp/a.png"})", std::nullopt, {"/tmp/a.png"}},
        {R"({"dataUrl":"file:///tmp/a%20b.png"})", std::nullopt, {"/tmp/a b.png"}},
        {R"({"items":[{"output":{"url":"/a.png"}},{"url":"/b.gif"},{"url":"/a.png"}]})",
         std::nullopt,
         {"/a.png", "/b.gif"}},
        {R"({"other":{"url":"/hidden.png"}})", std::nullopt, {}}, // not a container key
    };
    for (const auto& [json, cwd, expected] : cases)
        EXPECT_EQ(collect(json, cwd), expected) << json;
}

TEST(CodexWorkMedia, ImagePathAndStagingEdges) {
    // Letter case and a trailing slash do not matter, but the dot must be in the last component:
    // "/a.d/b" has no extension. A line break, the Unicode line separator E2 80 A8 or a ">"
    // anywhere rules the path out.
    const std::pair<const char*, bool> imagePaths[] = {
        {"/a/b.PNG", true},
        {"b.tiff", true},
        {"/a/b.png/", true},
        {"/a.d/b", false},
        {"/a/b.txt", false},
        {"/a/b.png\n", false},
        {"/a/b\xE2\x80\xA8.png", false},
        {"/a>b.png", false},
        {"", false},
    };
    for (const auto& [path, image] : imagePaths)
        EXPECT_EQ(CodexWorkMedia::isImagePath(path), image) << path;

    TempHome home;
    // Fifteen bytes keep the whole PNG signature and come with a fitting hint, yet they are too
    // few to be staged.
    EXPECT_EQ(CodexWorkMedia::stageDataURLOrBase64(Crypto::base64Encode(kPng.substr(0, 15)), "image/png"),
              std::nullopt);
    EXPECT_EQ(CodexWorkMedia::stageDataURLOrBase64("not base64 at all!", std::nullopt), std::nullopt);
    // 25165824 characters are 24 MiB of base64, or 18 MiB decoded. The prefix already names a
    // supported type, so the case turns on size.
    std::string huge = "data:image/png;base64," + std::string(25165824, 'A');
    EXPECT_EQ(CodexWorkMedia::stageDataURLOrBase64(huge, std::nullopt), std::nullopt);
    // characters outside the alphabet are skipped
    std::string wrapped = Crypto::base64Encode(kPng);
    // Puts a line break and spaces inside the data, as wrapped base64 has. The digest must still
    // match that of the unwrapped image.
    wrapped.insert(20, "\n  ");
    EXPECT_EQ(CodexWorkMedia::stageDataURLOrBase64(wrapped, std::nullopt), staged(home, kPng, "png"));

    // a staging folder that cannot be made gives no path
    TempHome other;
    // A regular file with the folder's name makes creating the folder fail.
    testing::writeText(other.dataRoot() / "CodexWorkMedia", "a file in the way");
    EXPECT_EQ(CodexWorkMedia::stageDataURLOrBase64(Crypto::base64Encode(kJpeg), std::nullopt), std::nullopt);
}

TEST(CodexWorkMedia, DeeplyNestedItemsDoNotExhaustTheStack) {
    Json value = {{"url", "/deep.png"}};
    // Moving the old value in keeps each pass cheap; copying it would repeat the whole chain built
    // so far.
    for (int i = 0; i < 100000; ++i)
        value = Json{{"content", std::move(value)}};
    // The innermost URL is too deep to be reached, so the result is empty. The shallow case below
    // shows that "content" is searched and the URL accepted, which leaves depth as the reason.
    EXPECT_EQ(CodexWorkMedia::collectPaths(value, std::nullopt), Paths{});
    EXPECT_EQ(CodexWorkMedia::collectPaths(Json{{"content", {{"url", "/shallow.png"}}}}, std::nullopt),
              Paths{"/shallow.png"});
}

TEST(CodexWorkMedia, FindsExistingImagesNamedInText) {
    TempHome home;
    std::string shot = (home.path() / "out" / "pic.png").string();
    testing::writeText(shot, "x");
    testing::writeText(home.path() / "rel" / "r.jpeg", "x");
    // Files named in prose must exist to be returned. The full stop after a path and the backticks
    // around it are not part of it, and a path named twice appears once. "~/out/pic.png" is looked
    // up in the temporary home but returned unexpanded.
    const std::pair<std::string, Paths> cases[] = {
        {"Saved to " + shot + ". Done", {shot}},
        {"twice: " + shot + " and `" + shot + "`", {shot}},
        {"capitals: " + (home.path() / "out" / "pic.PNG").string(), {}},
        {"missing: " + (home.path() / "out" / "nope.png").string(), {}},
        {"home: ~/out/pic.png", {"~/out/pic.png"}},
        {"other roots: /Users/me/x.png /home/nobody-here/y.png /tmp/zerva-none-z.gif", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CodexWorkMedia::extractPathsFromText(text, std::nullopt), expected) << text;
    EXPECT_EQ(CodexWorkMedia::resolveImagePath("rel/r.jpeg", home.path().string()),
              (home.path() / "rel" / "r.jpeg").string());
}

} // namespace
} // namespace zerva
