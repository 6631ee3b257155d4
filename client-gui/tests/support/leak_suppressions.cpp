// The X and GL libraries keep process-lifetime allocations the leak check would report; only
// their leaks are suppressed. Read by the sanitizer runtime when it is present.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11.so\nleak:libGLX_mesa.so\nleak:libGLX.so\nleak:libGL.so\n"
         "leak:swrast_dri.so\nleak:libgallium\nleak:libLLVM\nleak:libglfw.so\nleak:libxcb.so\n"
         "leak:libdbus\nleak:libfontconfig\n";
}
