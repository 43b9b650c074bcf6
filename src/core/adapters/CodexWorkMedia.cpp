/*
 * Turns JSON items and prose into local image paths along two routes. For JSON, `collectPaths`
 * starts a recursive walk that sends path strings to `resolveImagePath` and inline data to
 * `stageDataURLOrBase64`, and both results end in `record`, which drops blanks and repeats. For
 * prose, `extractPathsFromText` finds candidates with a cached pattern, resolves them the same way
 * and keeps those that exist on disk. The walk's only state is the caller's list and set, so
 * passing the same set again suppresses repeats across calls. The cached pattern is shared between
 * threads and guarded by a mutex.
 */
#include "core/adapters/CodexWorkMedia.hpp"

#include "core/storage/SessionStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <array>
#include <mutex>

namespace zerva::CodexWorkMedia {

namespace {

// Measured on the encoded text before decoding; since four Base64 characters carry three bytes, at
// most about 18 MiB of image comes out.
constexpr size_t kMaxInlineBytes = 25165824; // 24 MiB of text
constexpr size_t kMinImageBytes = 16;
// Applies to the inline data keys of image items, where a field such as `result` may also hold a
// short plain word; anything up to 64 characters is not tried as Base64.
constexpr size_t kMinInlineCharacters = 65;
constexpr int kMaxDepth = 128; // agent JSON nested deeper than this is not searched further

constexpr std::array kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif", "heic", "bmp", "tiff"};
// Compared with the item's type after lower-casing and removing underscores, so new entries must
// be written that way: "image_generation_call" and "imageGenerationCall" both match
// "imagegenerationcall".
constexpr std::array kImageItemTypes = {
    "imageview", "viewimage",  "viewimagetoolcall", "imagegeneration", "imagegenerationcall", "localimage",
    "image",     "inputimage", "outputimage",       "artifact",        "attachment"};
constexpr std::array kPathKeys = {"savedPath", "saved_path", "path", "filePath", "file_path"};
constexpr std::array kInlineDataKeys = {"result",      "b64_json", "image_base64",
                                        "imageBase64", "data",     "imageData"};
// Looked up on every object the walk visits, whatever its type.
constexpr std::array kURLKeys = {"image_url", "imageUrl", "url", "data_url", "dataUrl"};
// The walk descends only through these keys, and their order here decides the order of the paths
// found. `result` is also an inline data key: a string there may be staged, while an object or
// array is walked.
constexpr std::array kContainerKeys = {"content", "contentItems", "content_items", "output",    "result",
                                       "images",  "attachments",  "parts",         "artifacts", "files",
                                       "items",   "summary",      "metadata",      "delta",     "item"};

template <size_t N> bool contains(const std::array<const char*, N>& set, std::string_view value) {
    for (const char* s : set)
        if (value == s) return true;
    return false;
}

bool containsLineBreak(std::string_view s) {
    for (char c : s)
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
    // The UTF-8 forms of U+0085, U+2028 and U+2029, which a test of single bytes cannot recognise.
    return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// At least `n` user-perceived characters, without counting a long text whole.
bool hasAtLeastCharacters(std::string_view text, size_t n) {
    // A character takes at least one byte, so a text with fewer bytes than `n` cannot hold `n`
    // characters.
    if (text.size() < n) return false;
    // If the first n - 1 characters end before the text does, at least one more follows. For 65
    // only the first 64 are measured, however long the text is.
    return n == 0 || Text::graphemePrefixLength(text, n - 1) < text.size();
}

// The percent-decoded path of a "file://" URL; none when the text is not a well-formed URL.
std::optional<std::string> fileURLPath(std::string_view url) {
    std::string_view rest = url.substr(7);
    for (unsigned char c : rest)
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return std::nullopt;
    size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file name.
    path = path.substr(0, path.find_first_of("?#"));
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // An escape needs two hex digits inside the path; "%20" becomes 2 * 16 + 0 = 32, a blank,
        // while a cut-off "%2" rejects the whole URL.
        if (i + 2 >= path.size() || Text::hexDigitValue(path[i + 1]) < 0 ||
            Text::hexDigitValue(path[i + 2]) < 0)
            return std::nullopt;
        out.push_back(
            static_cast<char>(Text::hexDigitValue(path[i + 1]) * 16 + Text::hexDigitValue(path[i + 2])));
        i += 2;
    }
    return out;
}

// `lowered` must already be lower case. A data URL header has to name the full "image/..." type,
// while a separate hint may be as loose as "png". None means the type is not one of the four that
// can be staged.
std::optional<std::string> extensionFromMediaType(std::string_view lowered, bool dataURLHeader) {
    auto has = [&](std::string_view s) { return lowered.find(s) != std::string_view::npos; };
    if (dataURLHeader) {
        if (has("image/png")) return "png";
        if (has("image/jpeg") || has("image/jpg")) return "jpg";
        if (has("image/webp")) return "webp";
        if (has("image/gif")) return "gif";
        return std::nullopt;
    }
    if (has("png")) return "png";
    if (has("jpeg") || has("jpg")) return "jpg";
    if (has("webp")) return "webp";
    if (has("gif")) return "gif";
    return std::nullopt;
}

std::optional<std::string> sniffExtension(std::string_view bytes) {
    if (bytes.substr(0, 4) == "\x89PNG") return "png";
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
    if (bytes.substr(0, 4) == "GIF8") return "gif";
    // The four bytes between "RIFF" and "WEBP" hold a length and are not compared. The size check
    // comes first because `substr(8, 4)` throws on fewer than eight bytes.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

// Base64 with characters outside the alphabet skipped; padding is still required.
std::optional<std::string> decodeLenientBase64(std::string_view text) {
    std::string filtered;
    filtered.reserve(text.size());
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '/' || c == '=')
            filtered.push_back(c);
    return Crypto::base64Decode(filtered);
}

std::optional<std::string> mediaHint(const Json& obj) {
    if (auto h = loose::string(obj, "mimeType")) return h;
    return loose::string(obj, "mime_type");
}

// Holds references to the caller's folder, list and set, so it must not outlive the `collectPaths`
// call that creates it.
struct Collector {
    const std::optional<std::string>& cwd;
    std::vector<std::string>& into;
    std::set<std::string>& seen;

    void record(const std::optional<std::string>& path) {
        if (!path) return;
        std::string p = Text::trim(*path);
        // The set decides what is new, so a path the caller already had in `seen` is not appended
        // even if it is missing from `into`.
        if (p.empty() || !seen.insert(p).second) return;
        into.push_back(std::move(p));
    }

    // Takes an object's own paths and data before those of its children, which fixes the order of
    // the result. Arrays use up a level of depth as well as objects.
    void walk(const Json& value, int depth) {
        if (depth > kMaxDepth) return;
        if (value.is_array()) {
            for (const auto& element : value)
                walk(element, depth + 1);
            return;
        }
        // A bare string, for example an element of an "images" array, yields nothing: strings are
        // only read through a known key of an object.
        if (!value.is_object()) return;
        std::string type =
            Text::replaceAll(Text::lowercase(loose::string(value, "type").value_or("")), "_", "");
        if (contains(kImageItemTypes, type)) {
            // All path keys are tried rather than stopping at the first; the same path under two
            // of them is recorded once.
            for (const char* key : kPathKeys)
                if (auto s = loose::string(value, key)) record(resolveImagePath(*s, cwd));
            for (const char* key : kInlineDataKeys)
                if (auto s = loose::string(value, key); s && hasAtLeastCharacters(*s, kMinInlineCharacters))
                    record(stageDataURLOrBase64(*s, mediaHint(value)));
        }
        for (const char* key : kURLKeys) {
            const Json* v = loose::member(value, key);
            if (!v) continue;
            if (v->is_string()) {
                const std::string& s = v->get_ref<const std::string&>();
                // Staging goes first because the string may be inline data. An ordinary path or
                // web address does not decode to a known image signature, so it falls through to
                // `resolveImagePath`, which refuses web addresses.
                auto staged = stageDataURLOrBase64(s, std::nullopt);
                record(staged ? staged : resolveImagePath(s, cwd));
            } else if (auto nested = loose::string(*v, "url")) {
                record(stageDataURLOrBase64(*nested, std::nullopt)); // nested URLs are only staged
            }
        }
        // Covers objects whose type is not in the image list but whose media type says image. The
        // 65-character floor does not apply here. Data already staged above gets the same hash and
        // name, so `seen` drops it.
        if (auto hint = mediaHint(value); hint && Text::startsWith(Text::lowercase(*hint), "image/"))
            if (auto data = loose::string(value, "data")) record(stageDataURLOrBase64(*data, hint));
        for (const char* key : kContainerKeys)
            if (const Json* v = loose::member(value, key)) walk(*v, depth + 1);
    }
};

// The text pattern, for the current home folder (tests move it).
std::optional<Regex> textPathPattern() {
    static std::mutex mutex;
    static std::string builtFor;
    static std::optional<Regex> cached;
    std::string home = Paths::homeDirectory().string();
    // Trailing slashes go so that "/home/x/" and "/home/x" build the same pattern and share the
    // cache entry.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    std::lock_guard lock(mutex);
    if (cached && builtFor == home) return cached;
    std::string roots = "~|/Users|/tmp|/private/tmp|/var/folders|/private/var/folders|/home";
    // `\Q...\E` makes the home folder literal. A "\E" inside it would end the quoting early, so it
    // is replaced by: end quoting, an escaped backslash with "E", resume quoting. A home of "/" is
    // left out, as it would let any absolute path match.
    if (home.size() > 1) roots += "|\\Q" + Text::replaceAll(home, "\\E", "\\E\\\\E\\Q") + "\\E";
    // A path runs up to the last image extension before a blank, quote or bracket, so
    // "/tmp/a.png." gives "/tmp/a.png" without the full stop. `(*UCP)` makes `\s` cover Unicode
    // blanks too and has to stand at the start of the pattern.
    auto compiled =
        Regex::compile("(*UCP)(?:" + roots + ")[^\\s\"'`<>|()\\[\\]]+\\.(?:png|jpe?g|webp|gif|heic)");
    if (!compiled) return std::nullopt;
    cached = compiled.value();
    builtFor = home;
    return cached;
}

} // namespace

std::filesystem::path stagingDirectory() {
    return Paths::dataRoot() / "CodexWorkMedia";
}

bool isImagePath(std::string_view path) {
    if (containsLineBreak(path) || path.find('>') != std::string_view::npos) return false;
    // Trailing slashes are ignored, so "/tmp/a.png/" is judged by "a.png". Only the last component
    // counts: the dot in "/a.png/readme" does not make it an image.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::string_view last =
        path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    size_t dot = last.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    return contains(kImageExtensions, Text::lowercase(last.substr(dot + 1)));
}

std::optional<std::string> resolveImagePath(std::string_view candidate,
                                            const std::optional<std::string>& cwd) {
    std::string t = Text::trim(candidate);
    if (t.empty() || Text::startsWith(t, "http://") || Text::startsWith(t, "https://") ||
        Text::startsWith(t, "data:"))
        return std::nullopt;
    if (Text::startsWith(t, "file://"))
        if (auto path = fileURLPath(t)) t = *path;
    if (!isImagePath(t)) return std::nullopt;
    if (Text::startsWith(t, "/") || Text::startsWith(t, "~/")) return t;
    if (!cwd || cwd->empty()) return std::nullopt;
    std::string base = *cwd;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // With the trailing slashes gone, "/work/" and "out/a.png" give "/work/out/a.png"; the root is
    // handled apart to avoid a double slash.
    return base == "/" ? "/" + t : base + "/" + t;
}

std::optional<std::string> stageDataURLOrBase64(std::string_view text,
                                                const std::optional<std::string>& mimeHint) {
    if (text.size() > kMaxInlineBytes) return std::nullopt;
    std::optional<std::string> extension;
    std::string payload;
    size_t comma = text.find(',');
    if (Text::startsWith(text, "data:image/") && comma != std::string_view::npos) {
        extension = extensionFromMediaType(Text::asciiLower(text.substr(0, comma)), true);
        if (!extension) return std::nullopt; // no sniffing for data URLs
        payload = std::string(text.substr(comma + 1));
    } else {
        payload = Text::trim(text);
        // A hint that names no known type leaves the extension empty, and the decoded bytes then
        // decide.
        if (mimeHint) extension = extensionFromMediaType(Text::lowercase(*mimeHint), false);
    }
    auto bytes = decodeLenientBase64(payload);
    if (!bytes || bytes->size() < kMinImageBytes) return std::nullopt;
    if (!extension) extension = sniffExtension(*bytes);
    if (!extension) return std::nullopt;

    std::filesystem::path dir = stagingDirectory();
    // The extension is part of the name, so equal bytes announced under two types give two files.
    std::filesystem::path file = dir / (Crypto::toHex(Crypto::sha256(*bytes)) + "." + *extension);
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so even a dangling link under this name counts
    // as present. A file already there is reused without being rewritten.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        auto fs = makePosixFileSystem();
        if (!fs->createDirectories(dir)) return std::nullopt;
        // Mode 0600 lets only the owner read and write the staged image.
        if (!fs->writeFileAtomic(file, *bytes, 0600)) return std::nullopt;
    }
    return file.string();
}

void collectPaths(const Json& value, const std::optional<std::string>& cwd, std::vector<std::string>& into,
                  std::set<std::string>& seen) {
    Collector{cwd, into, seen}.walk(value, 0);
}

std::vector<std::string> collectPaths(const Json& value, const std::optional<std::string>& cwd) {
    std::vector<std::string> into;
    std::set<std::string> seen;
    collectPaths(value, cwd, into, seen);
    return into;
}

std::vector<std::string> extractPathsFromText(std::string_view text, const std::optional<std::string>& cwd) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    auto pattern = textPathPattern();
    if (!pattern) return out;
    for (const auto& match : pattern->findAll(text)) {
        auto p = resolveImagePath(match.group(0), cwd);
        if (!p) continue;
        std::error_code ec;
        // The tilde is expanded only for this check; the returned path keeps the form written in
        // the text.
        if (!std::filesystem::exists(SessionStore::expandTilde(*p), ec)) continue;
        if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
    }
    return out;
}

} // namespace zerva::CodexWorkMedia
