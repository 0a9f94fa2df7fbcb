#pragma once

// Every flag of the command tree, once: one row of kFlags per flag drives
// parsing, help, binding to configuration keys and the debug listing of the
// given flags. A row is shared by every command that accepts the flag, so
// `--user` of `authorize` and `authenticate` fill the same slot.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvid::log {
class Logger;
}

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
  // --help and --version only steer the parser.
  bool help = false;
  bool version = false;
};

enum class FlagId : uint8_t {
  kHelp,
  kDebug,
  kLog,
  kConfigPath,
  kVersion,
  kApiHost,
  kUser,
  kPassword,
  kCode,
  kHomeDirectory,
  kKeyType,
  kKeyFingerprint,
  kPublicKey,
  kConnectionEndpoints,
  kRoutingDomain,
  kUserId,
  kTest,
  kHostname,
};
inline constexpr size_t kFlagCount = static_cast<size_t>(FlagId::kHostname) + 1;

inline constexpr std::string_view kRequiredMarker = "\033[33;1m(REQUIRED)\033[0m";

// One flag. Exactly one of `text` and `boolean` is set: the slot it fills.
struct Flag {
  FlagId id;
  std::string_view name;
  char shorthand;  // 0: none
  std::string_view usage;
  std::string Args::*text;
  bool Args::*boolean;
  std::string_view defaultText;  // text flags; boolean flags default to false
  std::string_view configKey;    // the configuration key it is bound to, or empty
  bool hidden;

  bool IsBool() const { return boolean != nullptr; }
  // The help text followed by a blank and the bold yellow "(REQUIRED)".
  std::string UsageRequired() const;
};

// In FlagId order.
inline constexpr std::array<Flag, kFlagCount> kFlags = {{
    {FlagId::kHelp, "help", 0, "Show this help message and exit", nullptr, &Args::help, "", "", false},
    {FlagId::kDebug, "debug", 'd', "Enable debug mode", nullptr, &Args::debug, "", "debug", false},
    {FlagId::kLog, "log", 'l', "Specify file for log output", &Args::log, nullptr, "", "log", false},
    {FlagId::kConfigPath, "config-path", 0, "Path to the config.yml file directory", &Args::configPath, nullptr,
     "/var/opt/orvendal/keyfleet", "", false},
    {FlagId::kVersion, "version", 'v', "Display version information", nullptr, &Args::version, "", "", false},
    {FlagId::kApiHost, "api-host", 'a', "API host", &Args::apiHost, nullptr, "", "api-host", false},
    {FlagId::kUser, "user", 'u', "Username", &Args::userName, nullptr, "", "", false},
    {FlagId::kPassword, "password", 'p', "Password", &Args::password, nullptr, "", "", false},
    {FlagId::kCode, "code", 'c', "Use code-based browser authentication", nullptr, &Args::codeAuth, "", "", false},
    {FlagId::kHomeDirectory, "home-directory", 'h', "Home directory of the user", &Args::homeDirectory, nullptr, "", "",
     false},
    {FlagId::kKeyType, "key-type", 't', "Key or certificate type", &Args::keyType, nullptr, "", "", false},
    {FlagId::kKeyFingerprint, "key-fingerprint", 'f', "Fingerprint of the key or certificate", &Args::keyFingerprint,
     nullptr, "", "", false},
    {FlagId::kPublicKey, "public-key", 'k', "Base64-encoded key or certificate for authentication", &Args::authKey,
     nullptr, "", "", false},
    {FlagId::kConnectionEndpoints, "connection-endpoints", 'C', "Identifies the connection endpoints (optional)",
     &Args::connectionEndpoints, nullptr, "", "", false},
    {FlagId::kRoutingDomain, "routing-domain", 'D',
     "The routing domain in which the incoming connection was received (optional)", &Args::routingDomain, nullptr, "",
     "", false},
    {FlagId::kUserId, "user-id", 'U',
     "The numeric user ID of the target user (optional, will be looked up from OS username if not provided)",
     &Args::userID, nullptr, "", "", false},
    {FlagId::kTest, "test", 0, "Skip actual authorization call for testing purposes", nullptr, &Args::test, "", "",
     true},
    {FlagId::kHostname, "hostname", 'n', "Hostname to be queried. Will resolve hostname of host at runtime.",
     &Args::hostName, nullptr, "", "", true},
}};

inline const Flag& FlagOf(FlagId id) { return kFlags[static_cast<size_t>(id)]; }

// The flag values of one run and which flags the command line gave.
struct FlagValues {
  Args args;
  std::bitset<kFlagCount> given;

  bool Given(FlagId id) const { return given.test(static_cast<size_t>(id)); }
  // Stores every flag's default into its slot.
  void SetDefaults();
};

// For each of `ids` that was given: "\"name\";" for a boolean,
// "\"name\":\"value\";" otherwise, all run together. Values are not escaped.
std::string DescribeFlags(const FlagValues& values, std::span<const FlagId> ids);

// Logs "Flags: <DescribeFlags(ids)>" at debug level; costs nothing when
// debug is off.
void logFlags(log::Logger& logger, const FlagValues& values, std::span<const FlagId> ids);

}  // namespace korvid::cli
