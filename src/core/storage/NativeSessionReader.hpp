#pragma once
// Read-only access to the agents' own history stores. For now this holds the two shared helpers the rest of
// the gateway relies on: the path normaliser and the session id test. Pure functions, any thread.
#include <string>
#include <string_view>

namespace zerva::NativeSessionReader {

// Canonical form of a path text, never fails: trimmed (blank gives ""), a "file://" URL replaced by its
// percent-decoded path, a leading "~" or "~/" expanded to the home folder (SessionStore::expandTilde), and
// trailing "/" removed while more than one character remains. Links, "." and ".." are left alone. Two paths
// are the same folder for the gateway when their normalised forms are equal strings.
std::string normalizePath(std::string_view path);

// True when an outside session id may be used to build a path: the trimmed id is non-empty, has at most 256
// user-perceived characters and contains none of "/", "\", ".." or NUL.
bool isSafeSessionID(std::string_view id);

} // namespace zerva::NativeSessionReader
