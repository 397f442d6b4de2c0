#include "crash/spare_descriptors_posix.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Vextra {
namespace {

std::atomic<int> g_spare[kSpareDescriptors] = {{-1}, {-1}};

int RawOpenNull() { return static_cast<int>(syscall(SYS_open, "/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

bool ReserveSpareDescriptors() {
  bool any = false;
  for (std::atomic<int>& spare : g_spare) {
    if (spare.load() >= 0) {
      any = true;
      continue;
    }
    const int fd = RawOpenNull();
    if (fd < 0) continue;
    int expected = -1;
    if (!spare.compare_exchange_strong(expected, fd)) syscall(SYS_close, fd);
    any = true;
  }
  return any;
}

void FreeSpareDescriptorsIfExhausted() {
  const int probe = RawOpenNull();
  if (probe >= 0) {
    syscall(SYS_close, probe);
    return;
  }
  if (errno != EMFILE && errno != ENFILE) return;
  // Each spare is closed by the one thread that takes it out.
  for (std::atomic<int>& spare : g_spare) {
    const int fd = spare.exchange(-1);
    if (fd >= 0) syscall(SYS_close, fd);
  }
}

}  // namespace Vextra
