/*
 * Supplies the state code's randomness: FastRandom keeps per-process static state that is advanced
 * on each call, and CryptoRandom fills buffers from getrandom.
 */
#include "files/random.h"

#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvid::files {

namespace {

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t freshSeed() {
  uint64_t seed = 0;
  // getauxval gives 0 when the entry is absent. The seed then comes from the PID and clock only.
  if (const auto* at = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM)); at != nullptr) {
    std::memcpy(&seed, at, sizeof seed);
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  seed ^= mix(static_cast<uint64_t>(::getpid()));
  seed ^= mix(static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec));
  return seed;
}

}  // namespace

uint64_t FastRandom() {
  static pid_t seededFor = -1;
  static uint64_t state = 0;
  // A forked child sees a new PID here and reseeds, so it draws numbers different from its
  // parent's.
  if (const pid_t pid = ::getpid(); pid != seededFor) {
    seededFor = pid;
    state = freshSeed();
  }
  state += 0x9e3779b97f4a7c15ULL;
  return mix(state);
}

util::Status CryptoRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom can return fewer bytes than asked, so the loop continues from `done`.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return util::Ok();
}

}  // namespace korvid::files
