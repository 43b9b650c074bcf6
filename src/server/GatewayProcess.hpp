#pragma once
// Process-wide settings a program that runs the gateway server makes once, first thing in main(), before
// any thread starts (zervad's main and the desktop app's main both call it).
#include <string>
#include <vector>

namespace zerva::GatewayProcess {

// Raises the soft limit of open descriptors to the hard limit, so the connection caps, not the descriptor
// table, bound the server; and makes glibc serve blocks from 256 KiB up with mmap, so memory taken for
// large messages and bodies goes back to the system when they are freed, with at most four malloc arenas.
// Returns what could not be done
// (empty when everything took), for the caller to print.
std::vector<std::string> prepare();

} // namespace zerva::GatewayProcess
