#pragma once
// Images around a turn: the uploaded images a prompt names, the reserved file an image-generation turn is
// asked to write, and the images a finished turn produced (named in its reply or tool output, or, when
// generation was asked for and nothing was named, written recently to the known image folders).
// Stateless; safe from any thread. File-system failures only make a step contribute nothing.
#include "platform/Dates.hpp"
#include "platform/Regex.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::GeneratedMediaDetector {

// Extensions of uploaded images ("heic" included).
const std::set<std::string>& imageExtensions();

// Existing image files named by lines that begin with "[已上传文件]", in first-seen order, each once, in
// a prompt given as pieces that follow one another (a line may run from one into the next).
std::vector<std::string> extractUploadedImagePaths(std::span<const std::string_view> prompt);
inline std::vector<std::string> extractUploadedImagePaths(std::string_view prompt) {
    return extractUploadedImagePaths(std::span<const std::string_view>(&prompt, 1));
}

// "<home>/.zerva/generated-images" (not created).
std::string generatedImagesDirectory();
// A new "img-xxxxxxxx-x.png" path in that folder; the folder is created, the file is not.
std::string prepareTargetImagePath();

// The image references of one text given piece by piece (a reply as it streams, tool outputs as they end),
// found without keeping the text: the patterns read only stretches that hold "@image:" or an image
// extension, each ending where no reference can go on (a blank outside a Markdown image's alt text), so
// they find what they would in the whole text. A blank-free run or an alt text over 64 KiB is cut anyway.
// Not synchronised: one owner at a time.
class ImageReferenceScanner {
public:
    ImageReferenceScanner();
    void append(std::string_view piece);
    // The references found so far, in pattern order, each pattern's in text order; the text is taken as
    // ended (what is still held is read).
    const std::vector<std::vector<std::string>>& references();

private:
    void scan(std::string_view stretch);

    std::string pending_; // the text since the last point no reference crosses
    std::vector<std::vector<std::string>> found_;
    std::optional<Regex> homePattern_;
    bool homeLooked_ = false;
};

// The images of a finished turn, in acceptance order: the target path, then paths in the reply and tool
// outputs ("@image:", Markdown images, file URLs, absolute paths under the usual folders), then (only when
// nothing was found and `scanBrainFallback`) up to three image files written since `since` minus 5 s in
// the generated-images folder and the two newest Antigravity brain folders. Excluded, missing and
// non-image paths are skipped.
std::vector<std::string> detectGeneratedImages(std::string_view text,
                                               const std::vector<std::string>& toolOutputs,
                                               const std::optional<std::string>& targetPath,
                                               const std::vector<std::string>& excludedPaths, Timestamp since,
                                               bool scanBrainFallback);
// The same over texts already scanned: each pattern's references of every text in turn, as if the texts
// were one, joined by line feeds.
std::vector<std::string> detectGeneratedImages(const std::vector<ImageReferenceScanner*>& texts,
                                               const std::optional<std::string>& targetPath,
                                               const std::vector<std::string>& excludedPaths, Timestamp since,
                                               bool scanBrainFallback);

} // namespace zerva::GeneratedMediaDetector
