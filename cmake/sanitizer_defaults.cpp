// The sanitizer runtime's defaults for every program of a sanitizer build, whoever starts it and
// with whatever environment; ASAN_OPTIONS given at run time still come after them.
//
// intercept_tls_get_addr=0: the runtimes of g++ 12 and clang 14 take a dynamic thread-local block
// whose address lies 16 bytes into a page for one with an old C library's header, and record the
// two words before it as the block's address and length. Since glibc 2.25 there is no such
// header, and a block lands there by chance (more often in a program that loads the GL driver,
// whose thread-locals are dynamic): LeakSanitizer then scans the garbage range at exit, and its
// tracer dies ("Tracer caught signal 11") without checking anything. Without the interception
// the leak check still runs at every program's exit: the blocks are heap blocks the thread's own
// descriptor reaches, so what they point to is still found.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
