#pragma once

// Flag definitions and the one record that receives every flag's value.
// A definition is shared by every command that registers it, so `--user` of
// `authorize` and `authenticate` fill the same slot.

#include <string>
#include <string_view>
#include <vector>

namespace korvid::cli {

// All flag values of one process. The commands read the slots directly.
struct Args {
  std::string apiHost;
  std::string userName;
  std::string hostName;
  std::string connectionEndpoints;
  std::string routingDomain;
  std::string homeDirectory;
  std::string authKey;
  std::string keyType;
  std::string userID;
  std::string keyFingerprint;
  std::string password;
  std::string configPath;
  bool debug = false;
  std::string log;
  bool test = false;
  bool codeAuth = false;
};

inline constexpr std::string_view kRequiredMarker = "\033[33;1m(REQUIRED)\033[0m";

// A text flag: long name, one-letter short form (or empty), default, help
// text and the slot it fills.
struct FlagDefinition {
  std::string Name;
  std::string Shorthand;
  std::string DefaultValue;
  std::string Usage;
  std::string Args::*Variable = nullptr;

  // The help text followed by a blank and the bold yellow "(REQUIRED)".
  std::string UsageRequired() const;
};

// A boolean flag.
struct BoolFlagDefinition {
  std::string Name;
  std::string Shorthand;
  bool DefaultValue = false;
  std::string Usage;
  bool Args::*Variable = nullptr;
};

// The definitions, one per flag of the command tree.
struct FlagDefinitions {
  FlagDefinition apiHost{"api-host", "a", "", "API host", &Args::apiHost};
  BoolFlagDefinition debug{"debug", "d", false, "Enable debug mode", &Args::debug};
  FlagDefinition log{"log", "l", "", "Specify file for log output", &Args::log};
  FlagDefinition configPath{"config-path", "", "/var/opt/orvendal/keyfleet", "Path to the config.yml file directory",
                            &Args::configPath};
  BoolFlagDefinition version{"version", "v", false, "Display version information", nullptr};
  BoolFlagDefinition help{"help", "", false, "Show this help message and exit", nullptr};

  FlagDefinition user{"user", "u", "", "Username", &Args::userName};
  FlagDefinition password{"password", "p", "", "Password", &Args::password};
  BoolFlagDefinition code{"code", "c", false, "Use code-based browser authentication", &Args::codeAuth};

  FlagDefinition homeDirectory{"home-directory", "h", "", "Home directory of the user", &Args::homeDirectory};
  FlagDefinition keyType{"key-type", "t", "", "Key or certificate type", &Args::keyType};
  FlagDefinition keyFingerprint{"key-fingerprint", "f", "", "Fingerprint of the key or certificate",
                                &Args::keyFingerprint};
  FlagDefinition publicKey{"public-key", "k", "", "Base64-encoded key or certificate for authentication",
                           &Args::authKey};
  FlagDefinition connectionEndpoints{"connection-endpoints", "C", "", "Identifies the connection endpoints (optional)",
                                     &Args::connectionEndpoints};
  FlagDefinition routingDomain{"routing-domain", "D", "",
                               "The routing domain in which the incoming connection was received (optional)",
                               &Args::routingDomain};
  FlagDefinition userId{"user-id", "U", "",
                        "The numeric user ID of the target user (optional, will be looked up from OS username if not "
                        "provided)",
                        &Args::userID};
  BoolFlagDefinition test{"test", "", false, "Skip actual authorization call for testing purposes", &Args::test};
  FlagDefinition hostname{"hostname", "n", "", "Hostname to be queried. Will resolve hostname of host at runtime.",
                          &Args::hostName};
};

}  // namespace korvid::cli

namespace korvid::log {
class Logger;
}

namespace korvid::cli {

// The flags of the command that runs, as the parser left them.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    bool isBool = false;
    bool changed = false;  // given on the command line
    std::string value;     // the value as text ("true"/"false" for booleans)
  };

  void Add(Flag flag) { flags_.push_back(std::move(flag)); }
  // The flag of that long name, or null.
  const Flag* Lookup(std::string_view name) const;

  // For each of `names` that exists and was given: "\"name\";" for a boolean,
  // "\"name\":\"value\";" otherwise, all run together. Values are not escaped.
  std::string Describe(const std::vector<std::string_view>& names) const;
  // Logs "Flags: <Describe(names)>" at debug level; costs nothing when debug
  // is off.
  void logFlags(log::Logger& logger, const std::vector<std::string_view>& names) const;

 private:
  std::vector<Flag> flags_;
};

}  // namespace korvid::cli
