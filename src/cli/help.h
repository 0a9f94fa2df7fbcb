#pragma once

// Help and usage texts of the command tree.

#include <string>

#include "cli/command.h"

namespace korvid::cli {

// "Usage:" and the flag listing: a command's own flags in registration
// order, the root's and the inherited flags alphabetically; hidden flags are
// left out, required ones carry the bold yellow marker.
std::string UsageText(const Tree& tree, const Command& cmd);

// The description, a blank line and UsageText.
std::string HelpText(const Tree& tree, const Command& cmd);

}  // namespace korvid::cli
