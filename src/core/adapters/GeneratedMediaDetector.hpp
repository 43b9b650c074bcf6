#pragma once
// Images around a turn: the uploaded images a prompt names, the reserved file an image-generation turn is
// asked to write, and the images a finished turn produced (named in its reply or tool output, or, when
// generation was asked for and nothing was named, written recently to the known image folders).
// Stateless; safe from any thread. File-system failures only make a step contribute nothing.
#include "platform/Dates.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::GeneratedMediaDetector {

// Extensions of uploaded images ("heic" included).
const std::set<std::string>& imageExtensions();

// Existing image files named by lines that begin with "[已上传文件]", in first-seen order, each once.
std::vector<std::string> extractUploadedImagePaths(std::string_view prompt);

// "<home>/.zerva/generated-images" (not created).
std::string generatedImagesDirectory();
// A new "img-xxxxxxxx-x.png" path in that folder; the folder is created, the file is not.
std::string prepareTargetImagePath();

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

} // namespace zerva::GeneratedMediaDetector
