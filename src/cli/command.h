#pragma once

// The command tree: the root, its two commands and the parser's help
// command, each with the flags of kFlags it accepts.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/identity.h"

namespace korvid::cli {

// A flag as one command registers it; `required` belongs to the command, as
// `--user` is required by `authorize` only.
struct CommandFlag {
  FlagId id;
  bool required = false;
};

struct Command {
  std::string_view name;
  std::string description;
  std::vector<CommandFlag> local;  // in registration order
  void (*preRun)(RunContext&) = nullptr;
  util::Status (*run)(RunContext&) = nullptr;
  bool isHelp = false;
};

struct Tree {
  Tree();

  Command root;
  Command authenticate;
  Command authorize;
  Command help;
  // Registered on the root and accepted by every command.
  std::vector<FlagId> inherited;

  // `authenticate`, `authorize` or `help`; null for any other name.
  const Command* Find(std::string_view name) const;
  // The command's own flags, then the inherited ones.
  std::vector<FlagId> Accepted(const Command& cmd) const;
};

}  // namespace korvid::cli
