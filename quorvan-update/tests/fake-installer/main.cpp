// The staged installer as the updater's tests start it: writes its arguments, one a line, and
// then the folder it started in to the pipe "installer-ran" of that folder, and exits.

#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream ran("installer-ran");
  for (int i = 1; i < argc; ++i) ran << argv[i] << '\n';
  ran << std::filesystem::current_path().string() << '\n';
  return 0;
}
