// A program on its way out that still holds its image: its first thread ends while a second
// keeps the process, so the system no longer names the process's image (its /proc exe is gone)
// though the file stays in use, as a process whose memory is still being torn down holds it.
// The second thread says "ready" on standard output once the first has let go, and ends the
// process when standard input closes.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace {

pthread_t first_thread;

void* remaining(void*) {
  pthread_join(first_thread, nullptr);
  // The first thread lets go of the memory just after it can be joined.
  const std::string exe = "/proc/" + std::to_string(::getpid()) + "/exe";
  char target[4096];
  while (::readlink(exe.c_str(), target, sizeof target) >= 0) ::sched_yield();
  if (::write(1, "ready\n", 6) != 6) ::_exit(1);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

int main() {
  first_thread = pthread_self();
  pthread_t second;
  if (pthread_create(&second, nullptr, remaining, nullptr) != 0) return 1;
  pthread_exit(nullptr);
}
