// Child processes for test peers: started with an argument vector, waited for
// until they accept connections (polling against a deadline, never sleeping
// blindly), and stopped (SIGTERM, then SIGKILL) when the owner goes away.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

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
    void stop();                  // SIGTERM, wait up to 5 s, then SIGKILL
    bool running() const;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// A TCP port that is free on addr right now (bind to port 0 and read it back).
int free_port(const std::string &addr = "198.18.0.1");

// Polls until a TCP connection to addr:port succeeds or the timeout passes.
bool wait_for_port(const std::string &addr, int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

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
// sorted.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix);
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

// Debian's interpreter, for peers built on Debian's Python packages.
constexpr const char *kPython = "/usr/bin/python3";

// Sleeps briefly between polls of wait_until (a poll interval, not a wait
// for an outcome).
void poll_pause();

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll_pause();
    }
}

}  // namespace testsupport
