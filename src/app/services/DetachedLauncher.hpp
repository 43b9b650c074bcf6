#pragma once
// Starts a program that is meant to outlive the flow that started it (a local model server, a desktop
// app): detached by a double fork, in a session of its own, with standard input, output and error on
// /dev/null, default signal handling and no descriptor of ours. The short-lived middle process is reaped
// at once, so the program is never our child and never becomes our zombie. The program runs as given
// (PATH is not searched); its own exit is not watched.
#include "platform/Status.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zerva {

class DetachedLauncher {
public:
    virtual ~DetachedLauncher() = default;
    virtual Status launch(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment) = 0;
};

std::shared_ptr<DetachedLauncher> makeDetachedLauncher();

} // namespace zerva
