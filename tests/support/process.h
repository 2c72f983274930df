// Runs a program as a child process in a directory, with variables of its own in its
// environment, and collects its exit status, standard output and standard error; or starts
// one to be waited for or killed.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace perpsweep::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Variables set in a child's environment over those it inherits.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A child's program, arguments (argv[0] is argv0) and environment (this process's with env
// set over it), made before the fork: the child of a process with threads, such as one
// serving a mock exchange, only calls exec.
class ChildImage {
 public:
  ChildImage(std::string program, const std::string& argv0, const std::vector<std::string>& args,
             const Environment& env)
      : program_(std::move(program)) {
    args_.push_back(argv0);
    args_.insert(args_.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (std::none_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; }))
        env_.push_back(entry);
    }
    for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
    for (std::string& a : args_) argv_.push_back(a.data());
    for (std::string& e : env_) envp_.push_back(e.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  // In the forked child: runs the program; never returns.
  [[noreturn]] void exec() {
    execve(program_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Forks a child that enters dir, runs setup (its limits and redirections) and then the
// program; returns its pid.
template <class Setup>
pid_t forkChild(ChildImage& child, const std::filesystem::path& dir, Setup setup) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setup();
    child.exec();
  }
  return pid;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs program with args (argv[0] is argv0) in dir; stdout may be sent to a given path
// such as /dev/full instead of being collected. fileSizeLimit, when not negative, is the
// child's RLIMIT_FSIZE in bytes (ulimit -f); env is set in the child's environment.
inline ProcessResult runProcess(const std::string& program, const std::string& argv0,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& dir,
                                const std::string& stdoutPath = "", long fileSizeLimit = -1,
                                const Environment& env = {}) {
  const std::filesystem::path outPath = dir / ".stdout", errPath = dir / ".stderr";
  ChildImage child(program, argv0, args, env);
  pid_t pid = forkChild(child, dir, [&] {
    if (fileSizeLimit >= 0) {
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(127);
    }
    int out = open(stdoutPath.empty() ? outPath.c_str() : stdoutPath.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
  });
  ProcessResult r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (stdoutPath.empty()) r.out = readFile(outPath);
  r.err = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

// Starts program as runProcess runs it, its output discarded, and returns its pid at once.
inline pid_t startProcess(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir,
                          const Environment& env = {}) {
  ChildImage child(program, argv0, args, env);
  return forkChild(child, dir, [] {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(127);
    dup2(null, 1);
    dup2(null, 2);
  });
}

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "perpsweep-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace perpsweep::testing
