// Runs a built program as a child process on simulated cameras, with its
// standard input given and its standard output and error collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestFiles.h"

extern char** environ;

namespace apptest {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs program with args in folder with the simulated cameras of list, its
// state in state, the text input on its standard input (then end of input).
// Merged: standard error into the same pipe as standard output, as
// "2>&1 | less" does; else standard error goes to a file beside state.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder, const std::string& list,
                             const std::filesystem::path& state, const std::string& input, bool bMerged = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KVRX_SIMULATION", 15) != 0) env.emplace_back(*e);
  }
  env.push_back("KVRX_SIMULATION=" + list);
  env.push_back("KVRX_SIMULATION_STATE=" + state.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::filesystem::path errFile = state.parent_path() / "stderr.txt";
  int in[2], out[2];
  ProgramRun run;
  if (pipe(in) != 0 || pipe(out) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int err = bMerged ? out[1] : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(in[1]);
    close(out[0]);
    if (chdir(folder.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The answers are a few bytes: they fit the pipe before the program reads.
  // A program that ends without reading them (nothing to ask) may be gone
  // already: the write then fails with EPIPE instead of raising SIGPIPE here.
  if (!input.empty()) {
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const ssize_t written = write(in[1], input.data(), input.size());
    const int error = errno;
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(written == static_cast<ssize_t>(input.size()) || (written < 0 && error == EPIPE))
        << std::strerror(error);
  }
  close(in[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, &run.status, 0);
  if (!bMerged) run.err = kvrx::test::ReadFile(errFile);
  return run;
}

}  // namespace apptest
