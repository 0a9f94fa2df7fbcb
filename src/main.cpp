#include <malloc.h>

#include "cli/app.h"

int main(int argc, char** argv) {
  // Large buffers (a big authorized_keys file, the output made from it) come
  // from the heap instead of mappings of their own, and freed memory stays
  // in the process: what is freed on the way is reused instead of unmapped
  // and faulted in again. Every new page costs a fault on each login.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return korvid::cli::Main(argc, argv);
}
