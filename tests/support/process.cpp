/*
 * Runs child programs for the tests and inspects the test process itself. spawn() is the base:
 * run_command() uses it to run a tool to its end, and Process keeps the pid it returns so that
 * start(), running() and stop() act on one child. Whoever takes a pid from spawn() has to reap it,
 * as stop() and run_command() do. The thread and descriptor counts are built on list_dir(), which
 * reports trouble as a gtest failure and still returns the names it has.
 */
#include "process.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {

// Builds an environment block: the current one with extra_env added or
// replaced. The strings live in storage; the pointers in the result.
std::vector<char *> make_env(const std::map<std::string, std::string> &extra_env,
                             std::vector<std::string> &storage) {
    // Entries whose key is in extra_env are skipped here and added by the loop below, so an
    // overridden key does not appear twice: A=1 in environ with {A: 2} given yields A=2. An entry
    // without '=' is its own key, since substr(0, npos) takes the whole text.
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        if (extra_env.count(key) != 0)
            continue;
        storage.push_back(entry);
    }
    for (const auto &kv : extra_env)
        storage.push_back(kv.first + "=" + kv.second);
    // Pointers are taken once storage has its final size: a later push_back could move the strings
    // and leave the pointers dangling. The caller keeps storage alive as long as it uses the
    // result.
    std::vector<char *> out;
    out.reserve(storage.size() + 1);
    for (auto &s : storage)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The result points into args, which must stay alive and unchanged until exec. The null pointer at
// the end marks the end of the list for exec.
std::vector<char *> make_argv(std::vector<std::string> &args) {
    std::vector<char *> out;
    out.reserve(args.size() + 1);
    for (auto &a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Callback of nftw() in ~TempDir(). remove() takes files and empty directories alike, and
// returning 0 even after a failed removal keeps the walk going, so one stubborn entry does not
// leave the rest behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

}  // namespace

int spawn(const std::vector<std::string> &argv, int out_fd, int err_fd,
          const std::map<std::string, std::string> &extra_env) {
    if (argv.empty())
        return -1;
    // Everything that allocates is done before fork(): in a process with several threads, another
    // thread may hold the heap lock at that moment, and the child would then wait for it forever.
    // The copy of argv provides the writable strings that exec's signature asks for.
    std::vector<std::string> args = argv;
    std::vector<std::string> env_storage;
    std::vector<char *> envp = make_env(extra_env, env_storage);
    std::vector<char *> cargv = make_argv(args);
    // Taken before fork() so that the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The death signal covers a parent that dies from now on. One that died between fork() and
        // this call sends nothing, but the child then has a new parent, which the getppid()
        // comparison detects.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // Makes the child the leader of a group whose id is its own pid, which is what lets stop()
        // reach its descendants through kill(-pid_).
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0)
            dup2(devnull, 0);
        // dup2() clears close-on-exec on the copy, so the log and pipe descriptors, opened with
        // O_CLOEXEC, reach the program as 1 and 2 while the originals close at exec.
        dup2(out_fd >= 0 ? out_fd : devnull, 1);
        dup2(err_fd >= 0 ? err_fd : devnull, 2);
        // Signals the test process blocks or ignores must not stick to peers.
        sigset_t none;
        // A blocked mask and ignored signals survive exec, unlike handlers. With SIGTERM blocked
        // or ignored, stop() would have to sit out its full deadline before SIGKILL.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvpe(cargv[0], cargv.data(), envp.data());
        // Reached when exec fails. The parent already has a valid pid by then, so it learns of the
        // failure as exit status 127, not as -1 from spawn(). _exit() skips the atexit handlers
        // and stdio buffers copied from the test process.
        _exit(127);
    }
    return pid;
}

Process::~Process() { stop(); }

// The source gives up its pid, so its destructor finds -1 and does not stop the child that now
// belongs to this object.
Process::Process(Process &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process &Process::operator=(Process &&other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, as its pid would otherwise be lost; this can
        // block for as long as stop() does.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// True means that the child was forked, not that the program runs: a missing program still gives
// true and then exits with 127. Callers that need it up check running() afterwards, as
// WebhookReceiver does. A child from an earlier start() is stopped first.
bool Process::start(const std::vector<std::string> &argv, const std::string &log_path,
                    const std::map<std::string, std::string> &extra_env) {
    stop();
    int fd = -1;
    if (!log_path.empty()) {
        fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open log " << log_path << ": " << std::strerror(errno);
            return false;
        }
    }
    pid_ = spawn(argv, fd, fd, extra_env);
    // The child has its own copy of the descriptor, so the parent's can go whether or not spawn()
    // succeeded.
    if (fd >= 0)
        close(fd);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << (argv.empty() ? std::string("(nothing)") : argv[0]);
        return false;
    }
    return true;
}

bool Process::running() const {
    if (pid_ <= 0)
        return false;
    // Peek without reaping, so that stop() still finds the child.
    siginfo_t info;
    // With WNOHANG, waitid() also returns 0 when the child has not exited; si_pid then stays 0,
    // which is what the last line tests. Clearing the struct first makes that 0 dependable.
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

void Process::stop() {
    // Guards the kill() calls below: a pid of 0 would signal the test's own group, and -1 every
    // process it may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so polling on would just use up
        // the deadline.
        if (r == pid_ || (r < 0 && errno == ECHILD))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        poll_pause();
    }
    // Children of the peer (nginx workers) share its process group.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

void poll_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

TempDir::TempDir() {
    // mkdtemp() replaces the six X characters in place, hence the writable, null-terminated
    // buffer. On failure path_ stays empty, and the destructor then removes nothing.
    std::string tmpl = std::string(g_get_tmp_dir()) + "/notify-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    path_ = buf.data();
}

// NOTIFY_KEEP_TEMP=1 in the environment keeps the directories (peer logs,
// records, certificates) for a look after a failed run.
TempDir::~TempDir() {
    if (!path_.empty() && std::getenv("NOTIFY_KEEP_TEMP") == nullptr)
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// "a,b," cut at "," gives "a", "b" and "", and an empty text gives one empty piece, so the result
// has at least one element. sep must not be empty, because pos advances by its length.
std::vector<std::string> split(const std::string &text, const std::string &sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find(sep, pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + sep.size();
    }
}

std::vector<std::string> split_lines(const std::string &text, const std::string &sep) {
    std::vector<std::string> out = split(text, sep);
    // back() is valid because split() returns at least one piece. An empty text thus becomes no
    // lines at all, while empty lines in the middle stay.
    if (out.back().empty())
        out.pop_back();
    return out;
}

// readdir() reads directory offsets, which take 64 bits on file systems such
// as XFS, btrfs and NFS: without large-file support a 32-bit build gets
// EOVERFLOW there.
static_assert(sizeof(off_t) == 8, "the directory listing needs large-file support (_FILE_OFFSET_BITS=64)");

std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "cannot list " << dir << ": " << std::strerror(errno);
        return names;
    }
    for (;;) {
        errno = 0;  // readdir() tells its end from a failure by errno alone
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                ADD_FAILURE() << "cannot list " << dir << ": " << std::strerror(errno);
            break;
        }
        const std::string name = e->d_name;
        // compare() copes with names shorter than prefix, and an empty prefix matches every name,
        // "." and ".." included; callers that pass one skip the dot names themselves.
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".tmp") == std::string::npos)
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int thread_count() {
    // A sanitizer starts a background thread of its own at the first thread
    // a process makes: one made and joined first keeps it out of the counts.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    for (const auto &name : list_dir("/proc/self/task", ""))
        if (name[0] != '.')
            ++n;
    return n;
}

FdCensus fd_census() {
    FdCensus census;
    for (const auto &name : list_dir("/proc/self/fd", "")) {
        if (name[0] == '.')
            continue;
        const int fd = std::atoi(name.c_str());
        // The listing's own descriptor is closed by now.
        if (fcntl(fd, F_GETFD) < 0)
            continue;
        int domain = -1;
        socklen_t len = sizeof domain;
        // getsockopt() fails on a descriptor that is no socket, such as a file or pipe, which puts
        // it under other.
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
            ++census.other;
        } else if (domain == AF_INET || domain == AF_INET6) {
            ++census.network;
        } else if (domain == AF_UNIX) {
            ++census.local;
        } else {
            ++census.other;
        }
    }
    return census;
}

// A file that cannot be opened reads as an empty string, without a test failure. Pollers such as
// wait_deliveries() rely on this while a peer has not yet written its file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

std::string source_dir() { return NOTIFY_SOURCE_DIR; }
std::string binary_dir() { return NOTIFY_BINARY_DIR; }

std::vector<std::string> target_command(const std::vector<std::string> &argv) {
    std::vector<std::string> out;
    // The emulator setting is cut at white space, so it may carry options but no quoted words.
    // Without any words the result is argv unchanged.
    std::istringstream emulator(NOTIFY_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        out.push_back(word);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string target_nm() { return NOTIFY_TEST_NM; }

std::string target_loader() {
    std::string loader;
    // The first object is the program; its PT_INTERP segment is mapped.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string *>(data) =
                        reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
            // A nonzero return ends the iteration after the first object, so the libraries that
            // follow are not looked at.
            return 1;
        },
        &loader);
    return loader;
}

int run_command(const std::vector<std::string> &argv, std::string *output) {
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const int out = output != nullptr ? fds[1] : -1;
    const int pid = spawn(argv, out, out);
    // The parent must drop its write end, or read() below would never see the end of the output.
    if (output != nullptr)
        close(fds[1]);
    if (pid < 0) {
        if (output != nullptr)
            close(fds[0]);
        return -1;
    }
    // The pipe is drained before waiting: a child that writes more than the pipe holds would
    // block, and waiting first would then hang both sides. Reading ends when the last holder of
    // the write end closes it, which may be a descendant of the child.
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                output->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A program that could not be executed gives 127 here, from spawn()'s child; death by a signal
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
