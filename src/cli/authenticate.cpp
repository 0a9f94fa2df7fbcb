// `authenticate`: the administrator's enrolment dialogue. Credentials live
// in byte buffers that are zeroed before the flow returns, whichever way it
// returns.

#include "cli/authenticate.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "api/errors.h"
#include "cli/commands.h"
#include "storage/secret_buffer.h"

namespace korvid::cli {

// Zeroes the bytes but keeps the size; callers clear the vector themselves when needed.
void cleanMemory(std::vector<char>& buf) {
  if (!buf.empty()) {
    storage::secureZero(std::span<char>(buf.data(), buf.size()));
  }
}

// Runs on every exit from the flow, so both buffers are wiped even when an error returns early.
Credentials::~Credentials() {
  cleanMemory(user);
  cleanMemory(password);
}

namespace {

// Restores the terminal's settings however the read ends.
class EchoOff {
 public:
  // The terminal settings are captured before echo is changed, so the destructor puts back exactly
  // what was there.
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  // TCSAFLUSH also discards input that arrived but was not read.
  ~EchoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_;
};

// One line from the terminal `fd` with echo switched off; the line end is
// not kept. Anything but a terminal is refused before a byte is read.
util::Status readLineNoEcho(int fd, std::vector<char>& line) {
  termios saved{};
  // Fails for anything that is not a terminal, so no byte is read from a pipe or file.
  if (::tcgetattr(fd, &saved) != 0) {
    return util::Error::FromErrno(errno, "read");
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON delivers whole lines and ISIG keeps interrupt keys working while echo is off.
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    return util::Error::FromErrno(errno, "read");
  }
  EchoOff restore(fd, saved);
  // A credential never needs more; the cap keeps a runaway paste bounded.
  constexpr size_t kMaxLine = 4096;
  // With the full cap reserved, the pushes below never reallocate and leave an unwiped copy
  // behind.
  line.reserve(kMaxLine);
  for (;;) {
    char c = 0;
    // One byte per read, so nothing after the newline is consumed.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "read");
    }
    if (n == 0) {
      // End of input after some bytes accepts the partial line; end of input on an empty line is
      // an error.
      if (line.empty()) {
        return util::Error("EOF");
      }
      return util::Ok();
    }
    if (c == '\n') {
      return util::Ok();
    }
    // Checked before the push, so a line of exactly 4096 bytes is accepted and the 4097th byte
    // fails.
    if (line.size() == kMaxLine) {
      return util::Error("input line too long");
    }
    line.push_back(c);
  }
}

class Authenticator {
 public:
  explicit Authenticator(RunContext& ctx) : w_(ctx.components), log_(ctx.logger), term_(ctx.terminal) {}

  // An empty answer prompts again; the earlier contents are wiped before each new read.
  util::Status readCredential(std::string_view name, std::vector<char>& into) {
    for (;;) {
      std::fputs(fmt::format("Enter {}:", name).c_str(), w_.env.out);
      std::fflush(w_.env.out);
      cleanMemory(into);
      into.clear();
      if (util::Status st = readLineNoEcho(w_.env.inFd, into); !st.ok()) {
        term_.PrintError("\nFailed to read {}:\n", name);
        term_.PrintError("{}", st.error().Message());
        return st;
      }
      std::fputc('\n', w_.env.out);
      std::fflush(w_.env.out);
      if (!into.empty()) {
        return util::Ok();
      }
    }
  }

  // Wipes the buffers as soon as the attempt ends, whatever its result, before the destructor does
  // so again.
  util::Status runAuthenticateUser(const Args& a, Credentials& creds) {
    util::Status st = authenticateUser(a, creds);
    cleanMemory(creds.user);
    cleanMemory(creds.password);
    return st;
  }

  util::Status runAuthenticateDevice() {
    // Failures in this flow are logged and shown but return Ok, so the command exits with status 0
    // and prints no usage text.
    util::Result<api::AuthDeviceResponse> code = w_.oauth.RetrieveDeviceAuthCode();
    if (!code.ok()) {
      log_.Errorf("Failed to retrieve device code: {}", code.error());
      term_.PrintError("Authentication Failed");
      return util::Ok();
    }
    term_.PrintInfo("Verification code: {}", printYellow(code->UserCode));
    term_.PrintInfo("Use the following URL to authenticate: {}", printYellow(code->VerificationURIComplete));
    term_.PrintInfo("Waiting for approval..... Code expires in ({}s)\n", code->ExpiresIn);
    if (util::Status st = w_.oauth.AuthenticateDevice(*code); !st.ok()) {
      log_.Errorf("Failed to authenticate: {}", st.error());
      term_.PrintError("Authentication Failed");
      return util::Ok();
    }
    term_.PrintSuccess("Successfully authenticated");
    return util::Ok();
  }

 private:
  util::Status authenticateUser(const Args& a, Credentials& creds) {
    // Flag values are copied into the buffers, and only the missing ones are prompted for.
    if (!a.userName.empty()) {
      creds.user.assign(a.userName.begin(), a.userName.end());
    }
    if (!a.password.empty()) {
      creds.password.assign(a.password.begin(), a.password.end());
    }
    if (creds.user.empty()) {
      if (util::Status st = readCredential("username", creds.user); !st.ok()) {
        return st;
      }
    }
    if (creds.password.empty()) {
      if (util::Status st = readCredential("password", creds.password); !st.ok()) {
        return st;
      }
    }
    const util::Status st = w_.oauth.AuthenticateUser(std::string_view(creds.user.data(), creds.user.size()),
                                                      std::string_view(creds.password.data(), creds.password.size()));
    if (st.ok()) {
      term_.PrintSuccess("Successfully authenticated");
      return util::Ok();
    }
    log_.Errorf("Failed to authenticate: {}", st.error());
    // Identity of the error itself: a wrapped ErrInvalidCredentials means a
    // different failure that merely mentions it.
    if (st.error().IsItself(api::ErrInvalidCredentials)) {
      term_.PrintError("Username/password combination not valid");
    } else {
      term_.PrintError("Authentication Failed");
    }
    return util::Ok();
  }

  Wiring& w_;
  log::Logger& log_;
  Terminal& term_;
};

}  // namespace

util::Status runAuthenticateUser(RunContext& ctx, Credentials& creds) {
  return Authenticator(ctx).runAuthenticateUser(ctx.variables, creds);
}

void preRunAuthenticate(RunContext& ctx) { ctx.logger.Debugf("Executing command: {}", "authenticate"); }

util::Status runAuthenticateE(RunContext& ctx) {
  // The code flag selects the device flow; otherwise the username and password flow runs with
  // buffers that the Credentials destructor wipes.
  if (ctx.variables.codeAuth) {
    ctx.logger.Infof("Authenticating with device code.");
    return Authenticator(ctx).runAuthenticateDevice();
  }
  ctx.logger.Infof("Authenticating with username and password.");
  Credentials creds;
  return runAuthenticateUser(ctx, creds);
}

}  // namespace korvid::cli
