#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/updater_service.hpp"

using namespace kembry::updater;

namespace {

// Runs exec_program in a child; the exit status of what it started, or 100 + the length of
// the error text when it returned.
int run_in_child(const std::filesystem::path& program, std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A descriptor without close-on-exec, as a library might leave one.
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != 5) ::dup2(fd, 5);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto r = exec_program(program, argv.data());
    ::_exit(100 + static_cast<int>(r ? 0 : std::min<std::size_t>(r.error().size(), 100)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecProgram, StartsTheProgramWithOnlyTheStandardDescriptors) {
  // Exit 7 when descriptor 5 is open in the new image, 0 when it is closed.
  EXPECT_EQ(run_in_child("/bin/sh", {"sh", "-c", "if [ -e /proc/self/fd/5 ]; then exit 7; fi; exit 0"}), 0);
}

TEST(ExecProgram, ReturnsTheCauseWhenTheProgramCannotStart) {
  const std::string missing = "/nonexistent/kembry";
  std::vector<std::string> args{"kembry"};
  std::vector<char*> argv{args[0].data(), nullptr};
  auto r = exec_program(missing, argv.data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot start /nonexistent/kembry: No such file or directory (os error 2)");
}

}  // namespace
