// The process side of the harness: child processes for peers and tools,
// temporary directories and files, texts cut into lines, the descriptors of
// this process, and polling against a deadline (never sleeping blindly).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (searched on PATH) with argv as a child that dies with the
// test process, in a process group of its own, with stdin from /dev/null,
// stdout on out_fd and stderr on err_fd (/dev/null where negative), and
// extra_env added to the environment. The pid, or -1.
int spawn(const std::vector<std::string> &argv, int out_fd, int err_fd,
          const std::map<std::string, std::string> &extra_env = {});

// A child process for a peer, stopped (SIGTERM, then SIGKILL to its process
// group) when the object goes away.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;

    // Starts argv[0] (searched on PATH) with argv; stdout and stderr go to
    // log_path (appended) when it is not empty. extra_env is added to the
    // environment. False (with a gtest failure message) when it cannot start.
    bool start(const std::vector<std::string> &argv, const std::string &log_path = {},
               const std::map<std::string, std::string> &extra_env = {});
    void stop();  // SIGTERM, wait up to 5 s, then SIGKILL
    bool running() const;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// text cut at every sep; the piece after the last sep is kept, also when empty.
std::vector<std::string> split(const std::string &text, const std::string &sep);
// The lines of text, each ended or separated by sep: as split(), without the
// empty piece after a final sep.
std::vector<std::string> split_lines(const std::string &text, const std::string &sep);

// The names in dir that begin with prefix, temporary files (".tmp") left out,
// sorted. A directory that cannot be read fails the test.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix);

// The threads of this process now (/proc/self/task).
int thread_count();
void write_file(const std::string &path, const std::string &content);

// Source and build directories of the project (compile-time constants).
std::string source_dir();
std::string binary_dir();

// argv with its program (argv[0]) built for the target made runnable here:
// argv itself, or in a cross build behind the emulator that the build names
// (NOTIFY_TEST_EMULATOR, from CMAKE_CROSSCOMPILING_EMULATOR).
std::vector<std::string> target_command(const std::vector<std::string> &argv);

// The target's nm (NOTIFY_TEST_NM, the build's CMAKE_NM).
std::string target_nm();

// The target's dynamic loader: the program interpreter of this test program.
// Empty when it has none.
std::string target_loader();

// Runs argv (searched on PATH) to its end and returns its exit status (-1
// when it cannot start or dies by a signal). Its stdout and stderr are
// collected into *output when output is not null, else discarded.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

// Polls pred until it holds or the timeout passes; true when it held.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Milliseconds on the steady clock since t0.
inline long long ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

// The open file descriptors of this process by kind.
struct FdCensus {
    int network = 0;  // IPv4 and IPv6 sockets
    int local = 0;    // AF_UNIX sockets
    int other = 0;    // everything else
    int total() const { return network + local + other; }
};
FdCensus fd_census();

// Debian's interpreter, for peers built on Debian's Python packages.
constexpr const char *kPython = "/usr/bin/python3";

// Sleeps briefly between polls of wait_until (a poll interval, not a wait
// for an outcome).
void poll_pause();

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        poll_pause();
    }
}

}  // namespace testsupport
