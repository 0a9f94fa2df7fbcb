/*
 * Builds the help screens from the command tree. UsageText picks the layout for the root or a
 * subcommand, and flagLines renders any flag list as aligned columns. Names, shorthands, usage
 * texts and defaults all come from the kFlags rows.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace korvid::cli {

namespace {

// Takes the list by value because it filters and sorts its own copy. The left columns are built
// first to find the widest one, and each usage text then starts three spaces past it. With a
// widest column of 26 characters, a 19-character one is followed by 10 spaces.
std::string flagLines(std::vector<CommandFlag> flags, bool sorted) {
  std::erase_if(flags, [](const CommandFlag& f) { return FlagOf(f.id).hidden; });
  if (sorted) {
    std::sort(flags.begin(), flags.end(),
              [](const CommandFlag& a, const CommandFlag& b) { return FlagOf(a.id).name < FlagOf(b.id).name; });
  }
  std::vector<std::string> left;
  size_t width = 0;
  for (const CommandFlag& cf : flags) {
    const Flag& f = FlagOf(cf.id);
    std::string l =
        f.shorthand == 0 ? fmt::format("      --{}", f.name) : fmt::format("  -{}, --{}", f.shorthand, f.name);
    if (!f.IsBool()) {
      l += " string";
    }
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = FlagOf(flags[i].id);
    out += left[i];
    out.append(width - left[i].size() + 3, ' ');
    out += flags[i].required ? f.UsageRequired() : std::string(f.usage);
    // Only text flags with a non-empty default show one; boolean defaults are never listed.
    if (!f.IsBool() && !f.defaultText.empty()) {
      out += fmt::format(" (default {})", util::Quote(f.defaultText));
    }
    out += '\n';
  }
  return out;
}

std::vector<CommandFlag> inheritedFlags(const Tree& tree) {
  std::vector<CommandFlag> out;
  for (const FlagId id : tree.inherited) {
    out.push_back({id});
  }
  return out;
}

}  // namespace

std::string UsageText(const Tree& tree, const Command& cmd) {
  std::string out = "Usage:\n";
  if (&cmd == &tree.root) {
    out += fmt::format("  {} [flags]\n  {} [command]\n\n", kCliName, kCliName);
    out += "Available Commands:\n";
    // The commands are listed in a fixed order, each name padded to 13 columns before its
    // description.
    for (const Command* c : {&tree.authenticate, &tree.authorize, &tree.help}) {
      out += fmt::format("  {:<13}{}\n", c->name, c->description);
    }
    std::vector<CommandFlag> all = cmd.local;
    const std::vector<CommandFlag> inherited = inheritedFlags(tree);
    all.insert(all.end(), inherited.begin(), inherited.end());
    out += "\nFlags:\n" + flagLines(std::move(all), true);
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", kCliName);
    return out;
  }
  out += cmd.isHelp ? fmt::format("  {} help [command] [flags]\n", kCliName)
                    : fmt::format("  {} {} [flags]\n", kCliName, cmd.name);
  if (!cmd.local.empty()) {
    out += "\nFlags:\n" + flagLines(cmd.local, false);
  }
  out += "\nGlobal Flags:\n" + flagLines(inheritedFlags(tree), true);
  return out;
}

std::string HelpText(const Tree& tree, const Command& cmd) { return cmd.description + "\n\n" + UsageText(tree, cmd); }

}  // namespace korvid::cli
