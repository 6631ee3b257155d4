// The staged installer as the updater's tests start it: writes its arguments, one a line, and
// then the folder it started in to "installer-ran" of that folder (a pipe, when the test made
// one); as a client-only installer it commits the version that "installer-commits" holds to
// "gen2-client-version"; it runs the shell command "installer-also" holds, as a setup that does
// more than it should; and it exits with the code "installer-exit" holds, else 0.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  {
    std::ofstream ran("installer-ran");
    for (int i = 1; i < argc; ++i) ran << argv[i] << '\n';
    ran << std::filesystem::current_path().string() << '\n';
  }
  if (std::ifstream commits("installer-commits"); commits) {
    std::ofstream("gen2-client-version", std::ios::trunc)
        << std::string(std::istreambuf_iterator<char>(commits), {});
  }
  if (std::ifstream also("installer-also"); also) {
    const std::string command(std::istreambuf_iterator<char>(also), {});
    if (std::system(command.c_str()) != 0) return 1;
  }
  int code = 0;
  if (std::ifstream exit_code("installer-exit"); exit_code) exit_code >> code;
  return code;
}
