/*
 * Finds the image files that belong to an agent turn: those a prompt names on marker lines, and
 * those a finished turn produced. Text goes through ImageReferenceScanner, which holds back an
 * unfinished tail, runs the patterns over each closed stretch and files the raw references by
 * pattern. detectGeneratedImages() then puts the target path and those references through one
 * Collector, which normalises them, filters them against the disk and drops repeats. If that
 * leaves nothing and the caller allows it, folders are searched by modification time. Append the
 * text before calling references(), because that call reads and drops the held tail.
 */
#include "core/adapters/GeneratedMediaDetector.hpp"

#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sys/stat.h>

namespace zerva::GeneratedMediaDetector {

namespace {

// Narrower than imageExtensions(): a "heic" file counts as an upload but is not picked up as a
// generated image.
const std::set<std::string> kDetectionExtensions = {"png", "jpg", "jpeg", "webp", "gif"};

// "a/B.PNG" gives "png". A path without an extension gives "", which neither extension set holds.
std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return Text::lowercase(ext);
}

// stat() follows symbolic links, so a link to an image passes and a dangling one does not.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Also true for a directory, unlike isFile().
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// None when stat() fails, so callers must handle an entry that vanished after it was listed.
// Nanoseconds are cut down to the microseconds a Timestamp is built from.
std::optional<Timestamp> modificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(since));
}

// "." and ".." resolved, repeated and trailing slashes dropped.
std::string standardize(const std::string& path) {
    if (path.empty()) return path;
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    // lexically_normal() keeps a trailing slash, so "/a/b/" would not equal "/a/b" in the excluded
    // and accepted sets. The size test leaves the root "/" whole.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// All or nothing: one broken escape, or a result that is not UTF-8, rejects the whole text, and
// filePathOf() then falls back to the undecoded form.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The second digit sits at i + 2, so "%4" at the end (size 2, i 0) is refused. Checking
        // both digits first also keeps std::stoi from throwing.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    if (!Text::isValidUtf8(out)) return std::nullopt;
    return out;
}

// The path of a file URL: the part after an optional host, percent-decoded.
std::string filePathOf(const std::string& text) {
    std::string_view rest = std::string_view(text).substr(7);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && rest.substr(0, slash) == "localhost")
        rest.remove_prefix(slash);
    if (!rest.empty() && rest.front() == '/') {
        if (auto decoded = percentDecode(rest)) return *decoded;
    }
    return text.substr(7);
}

// Gathers accepted paths in the order they are offered, so callers offer the preferred ones first.
// `excluded` has to be filled beforehand, with paths in standardize() form; `accepted` mirrors
// `result` to make the repeat check quick.
struct Collector {
    std::set<std::string> excluded;
    std::set<std::string> accepted;
    std::vector<std::string> result;

    void addIfValid(std::string_view raw) {
        // Strips the quotes, brackets and punctuation that prose puts around a path:
        // "(/tmp/a.png)," becomes "/tmp/a.png".
        static const std::string trimChars = " \t\r\n\"'`,.;:()[]{}<>";
        size_t start = raw.find_first_not_of(trimChars);
        if (start == std::string_view::npos) return;
        size_t end = raw.find_last_not_of(trimChars);
        std::string text(raw.substr(start, end - start + 1));
        if (Text::startsWith(text, "file://")) text = filePathOf(text);
        text = standardize(SessionStore::expandTilde(text));
        // The tests run from cheap to costly, so the disk is asked only about paths with a known
        // extension that are not excluded.
        if (!kDetectionExtensions.count(lowerExtension(text)) || excluded.count(text) || !exists(text))
            return;
        if (accepted.insert(text).second) result.push_back(text);
    }
};

// An image whose modification time is known; addCandidates() drops the others, so sorting needs no
// fallback value.
struct Candidate {
    std::string path;
    Timestamp modified;
};

// Visible entries of a folder, in listing order, with their modification times when known.
std::vector<std::pair<std::string, std::optional<Timestamp>>> listFolder(const std::string& folder) {
    std::vector<std::pair<std::string, std::optional<Timestamp>>> out;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is missing or cannot be read simply yields no entries.
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Skips "." and ".." along with hidden entries.
        if (name.empty() || name.front() == '.') continue;
        std::string path = folder + "/" + name;
        out.emplace_back(path, modificationTime(path));
    }
    ::closedir(dir);
    return out;
}

// Looks at the folder's direct entries only. A file stamped exactly at the threshold is kept.
void addCandidates(const std::string& folder, Timestamp threshold, std::vector<Candidate>& out) {
    for (const auto& [path, modified] : listFolder(folder)) {
        if (!kDetectionExtensions.count(lowerExtension(path)) || !modified || *modified < threshold) continue;
        out.push_back({path, *modified});
    }
}

const std::vector<Regex>& referencePatterns() {
    static const std::vector<Regex> patterns = [] {
        // Group 1 of each pattern is the path that scan() stores. The order matters, since
        // detectGeneratedImages() accepts references pattern by pattern. The lazy "+?" ends a bare
        // path at its first extension, so "/tmp/a.png.jpg" in plain text yields "/tmp/a.png".
        std::vector<std::string> sources = {
            R"(@image:([^\s\n]+))",
            R"(!\[[^\]]*\]\((?:file://)?(/[^)\s]+?\.(?:png|jpg|jpeg|webp|gif))\))",
            R"(file://(/[^\s\n\)\]"']+?\.(?:png|jpg|jpeg|webp|gif)))",
            R"((/(?:Users|home|tmp|var|private)/[^\s\n"'`\)\]]+?\.(?:png|jpg|jpeg|webp|gif)))",
        };
        std::vector<Regex> compiled;
        // A pattern that does not compile is left out, so the list can be shorter than
        // kSharedPatterns; scan() checks the size before indexing.
        for (const auto& s : sources)
            if (auto r = Regex::compile(s, Regex::caseInsensitive)) compiled.push_back(r.value());
        return compiled;
    }();
    return patterns;
}

// Absolute paths under this user's home folder when it lies outside the folders the patterns know.
std::optional<Regex> homePattern() {
    std::string home = standardize(Paths::homeDirectory().string());
    if (home.empty() || home == "/" || Text::startsWith(home, "/Users/") || Text::startsWith(home, "/home/"))
        return std::nullopt;
    // \Q and \E make regex characters in the folder name literal. An "\E" inside the name would
    // end the quoting early, so the quote is closed, the two characters are matched as an escaped
    // backslash and an E, and the quote is reopened.
    std::string quoted = "\\Q" + Text::replaceAll(home, "\\E", "\\E\\\\E\\Q") + "\\E";
    auto r = Regex::compile("(" + quoted + R"(/[^\s\n"'`\)\]]+?\.(?:png|jpg|jpeg|webp|gif)))",
                            Regex::caseInsensitive);
    if (!r) return std::nullopt;
    return r.value();
}

// The shared reference patterns, then the home folder's.
constexpr size_t kSharedPatterns = 4;
// Fixes the number of lists in found_. The last slot belongs to the home pattern and stays empty
// when there is none.
constexpr size_t kPatternCount = kSharedPatterns + 1;
// A stretch with no point to end at is read once it holds this much; the last kKeptBlankFree bytes of it
// are held back for the next.
constexpr size_t kMaxStretch = 64 * 1024;
// A reference that starts inside this held-back tail is still read whole after a forced cut, as
// long as the next cut does not fall within it.
constexpr size_t kKeptBlankFree = 8 * 1024;
constexpr size_t kSlice = 4 * 1024;

bool isBlank(char c) { // what \s matches without Unicode properties
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `lower` must already be lower case, since only `text` is folded. A mark too near the end for the
// whole word gives false.
bool equalsLowered(std::string_view text, size_t at, std::string_view lower) {
    if (at + lower.size() > text.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != lower[i]) return false;
    return true;
}

// Whether `text` holds `mark` followed by one of `nexts` (lower case; the text's case is ignored).
bool holdsMarkBefore(std::string_view text, char mark, std::initializer_list<std::string_view> nexts) {
    // An empty view may have a null data pointer, which must not reach memchr.
    if (text.empty()) return false;
    for (const char* at = text.data();
         const void* found = std::memchr(at, mark, text.data() + text.size() - at);
         at = static_cast<const char*>(found) + 1) {
        const size_t next = static_cast<size_t>(static_cast<const char*>(found) - text.data()) + 1;
        for (std::string_view lower : nexts)
            if (equalsLowered(text, next, lower)) return true;
    }
    return false;
}

// Whether a pattern can match in `text`: every accepted reference holds "@image:" or an image extension.
bool mayHoldReference(std::string_view text) {
    // A cheap filter that may say yes too often, as the patterns decide in the end. "jpe" covers
    // "jpeg". "@image:" needs its own test because its pattern asks for no extension.
    return holdsMarkBefore(text, '.', {"png", "jpg", "jpe", "webp", "gif"}) ||
           holdsMarkBefore(text, '@', {"image:"});
}

// Where `text` may be cut with no match across the cut: just after its last blank that is not inside the
// alt text of a Markdown image ("![" with no "]" since), the only place a pattern matches a blank; 0 when
// there is none.
size_t safeEnd(std::string_view text) {
    // In "see ![a b" the last blank, at index 7, lies in an open alt text, so the search resumes
    // before the "![" at index 4. The blank at index 3 is then fine and 4 is returned, leaving
    // "![a b" to be held. Each round moves `end` back, so the loop finishes.
    size_t end = text.size();
    for (;;) {
        size_t blank = end;
        while (blank > 0 && !isBlank(text[blank - 1]))
            --blank;
        if (blank == 0) return 0;
        const std::string_view before = text.substr(0, blank);
        const size_t open = before.rfind("![");
        const size_t close = before.rfind(']');
        if (open == std::string_view::npos || (close != std::string_view::npos && close > open)) return blank;
        end = open;
    }
}

} // namespace

// One list per pattern exists from the start, so callers can index by pattern even when nothing
// was ever scanned.
ImageReferenceScanner::ImageReferenceScanner() : found_(kPatternCount) {}

void ImageReferenceScanner::append(std::string_view piece) {
    // A long piece goes in slices, so that the patterns read only the slices around a reference.
    for (size_t at = 0; at < piece.size(); at += kSlice) {
        const std::string_view slice = piece.substr(at, kSlice);
        pending_.append(slice);
        // A point to end at lies just after a blank, and whether it is one depends only on the text before.
        size_t end = std::any_of(slice.begin(), slice.end(), isBlank) ? safeEnd(pending_) : 0;
        // Forced cut for text without a safe end: at 65,540 pending bytes, 57,348 are read and
        // 8,192 stay.
        if (end == 0 && pending_.size() > kMaxStretch) end = pending_.size() - kKeptBlankFree;
        if (end == 0) continue;
        // scan() copies what it finds into strings, which matters because the erase that follows
        // invalidates this view.
        scan(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end);
    }
}

// Clearing the tail after reading it makes repeated calls harmless: detectGeneratedImages() calls
// this once per pattern, and the later calls add nothing.
const std::vector<std::vector<std::string>>& ImageReferenceScanner::references() {
    scan(pending_);
    pending_.clear();
    return found_;
}

void ImageReferenceScanner::scan(std::string_view stretch) {
    if (!mayHoldReference(stretch)) return;
    if (!homeLooked_) {
        // A separate flag is needed because "no home pattern" is a valid outcome; testing
        // homePattern_ alone would repeat the lookup for each stretch.
        homeLooked_ = true;
        homePattern_ = homePattern();
    }
    const std::vector<Regex>& patterns = referencePatterns();
    for (size_t i = 0; i < kPatternCount; ++i) {
        const Regex* pattern = nullptr;
        if (i < kSharedPatterns && i < patterns.size())
            pattern = &patterns[i];
        else if (i == kSharedPatterns && homePattern_)
            pattern = &*homePattern_;
        if (!pattern) continue;
        for (const auto& match : pattern->findAll(stretch)) {
            // The offset arithmetic below relies on group 1 being a view into `stretch` itself,
            // not a copy.
            std::string_view path = match.group(1);
            // A path captured out of a file URL is offered as that URL, so that its escapes are decoded.
            size_t at = static_cast<size_t>(path.data() - stretch.data());
            if (at >= 7 && stretch.substr(at - 7, 7) == "file://")
                found_[i].push_back("file://" + std::string(path));
            else
                found_[i].emplace_back(path);
        }
    }
}

const std::set<std::string>& imageExtensions() {
    static const std::set<std::string> extensions = {"png", "jpg", "jpeg", "webp", "gif", "heic"};
    return extensions;
}

// A line lying wholly inside one piece is viewed in place; one that crosses pieces is assembled in
// `joined`. Both end in take(), which checks the marker, the extension and the disk.
std::vector<std::string> extractUploadedImagePaths(std::span<const std::string_view> prompt) {
    static constexpr std::string_view marker = "[已上传文件]";
    std::vector<std::string> out;
    auto take = [&out](std::string_view rawLine) {
        const std::string_view line = Text::trimmedView(rawLine);
        if (!Text::startsWith(line, marker)) return;
        std::string path = Text::trim(line.substr(marker.size()));
        if (Text::startsWith(path, "~")) path = SessionStore::expandTilde(path);
        if (!imageExtensions().count(lowerExtension(path)) || !isFile(path)) return;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    };
    // A line that runs on into the next piece is joined, up to what a line naming a path can hold.
    constexpr size_t kLongestLine = 3 * PATH_MAX;
    std::string joined;
    // Kept apart from joined.empty(), since a piece ending in a line feed starts a new line of
    // which nothing has been seen yet.
    bool joining = false;
    for (std::string_view piece : prompt) {
        for (size_t start = 0;;) {
            const size_t end = piece.find('\n', start);
            const std::string_view part =
                piece.substr(start, end == std::string_view::npos ? end : end - start);
            if (joining || end == std::string_view::npos) {
                // `joined` grows to at most kLongestLine + 1 bytes. That one extra byte marks the
                // line as too long, so it is dropped when it ends instead of being read cut short.
                if (joined.size() <= kLongestLine)
                    joined.append(part.substr(0, kLongestLine + 1 - joined.size()));
                joining = true;
            } else {
                take(part);
            }
            if (end == std::string_view::npos) break;
            if (joining) {
                if (joined.size() <= kLongestLine) take(joined);
                joined.clear();
                joining = false;
            }
            start = end + 1;
        }
    }
    // The last line has no line feed to trigger take(), so it is handled here.
    if (joining && joined.size() <= kLongestLine) take(joined);
    return out;
}

std::string generatedImagesDirectory() {
    return (Paths::homeDirectory() / ".zerva" / "generated-images").string();
}

std::string prepareTargetImagePath() {
    std::string folder = generatedImagesDirectory();
    std::error_code ec;
    // The error code overload does not throw; the path is returned whether or not the folder could
    // be made.
    std::filesystem::create_directories(folder, ec);
    return folder + "/img-" + Uuid::makeLower().substr(0, 10) + ".png";
}

std::vector<std::string> detectGeneratedImages(std::string_view text,
                                               const std::vector<std::string>& toolOutputs,
                                               const std::optional<std::string>& targetPath,
                                               const std::vector<std::string>& excludedPaths, Timestamp since,
                                               bool scanBrainFallback) {
    ImageReferenceScanner reply, tools;
    reply.append(text);
    for (const auto& output : toolOutputs) {
        // The line feed keeps a path from running on from one output into the next.
        tools.append("\n");
        tools.append(output);
    }
    return detectGeneratedImages({&reply, &tools}, targetPath, excludedPaths, since, scanBrainFallback);
}

std::vector<std::string> detectGeneratedImages(const std::vector<ImageReferenceScanner*>& texts,
                                               const std::optional<std::string>& targetPath,
                                               const std::vector<std::string>& excludedPaths, Timestamp since,
                                               bool scanBrainFallback) {
    Collector c;
    // Same normal form as in addIfValid(), or "/a//b.png" would fail to exclude "/a/b.png".
    for (const auto& p : excludedPaths)
        c.excluded.insert(standardize(p));
    if (targetPath) c.addIfValid(*targetPath);
    // Patterns outside, texts inside: an "@image:" reference in a tool output is accepted before a
    // bare path in the reply.
    for (size_t pattern = 0; pattern < kPatternCount; ++pattern)
        for (ImageReferenceScanner* text : texts)
            for (const std::string& reference : text->references()[pattern])
                c.addIfValid(reference);

    if (c.result.empty() && scanBrainFallback) {
        Timestamp threshold = since - std::chrono::seconds(5);
        std::vector<Candidate> candidates;
        addCandidates(generatedImagesDirectory(), threshold, candidates);
        auto brain = listFolder((Paths::homeDirectory() / ".gemini" / "antigravity" / "brain").string());
        // Newest first. Folders of unknown age sort as the oldest possible time, and the stable
        // sort keeps listing order among equals.
        std::stable_sort(brain.begin(), brain.end(), [](const auto& a, const auto& b) {
            return a.second.value_or(Timestamp::min()) > b.second.value_or(Timestamp::min());
        });
        for (size_t i = 0; i < brain.size() && i < 2; ++i)
            addCandidates(brain[i].first, threshold, candidates);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
        // At most three are offered, and addIfValid() may still refuse excluded ones, so fewer can
        // come back.
        for (size_t i = 0; i < candidates.size() && i < 3; ++i)
            c.addIfValid(candidates[i].path);
    }
    return c.result;
}

} // namespace zerva::GeneratedMediaDetector
