// Agent.exe of the sandbox: a native front for stand_in_agent.py beside it.
//
// Process scans name a process by its executable link, so a script would show up as
// "python3.11". This stub stays alive under the name "Agent.exe", runs the script as its
// child, passes SIGTERM and SIGINT on, and ends with the child's status. The child dies with
// the stub (PR_SET_PDEATHSIG), so killing the stub by its pid never leaves a stray agent.
//
// Once the build writes the version note into programs, this target gets it too, so the
// installed agent reports a file version like the real one.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

void Forward(int signal) {
    if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
}

std::string OwnFolder() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    path.resize(static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = OwnFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "Agent.exe: cannot find its own folder\n");
        return 127;
    }
    std::string script = folder + "/stand_in_agent.py";
    std::string stubPid = "--stub-pid=" + std::to_string(getpid());

    // The signals wait, blocked, until the child's pid is known, so one that arrives during
    // the fork is forwarded rather than lost; the child puts the defaults back before exec.
    struct sigaction action {};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGTERM);
    sigaddset(&forwarded, SIGINT);
    sigprocmask(SIG_BLOCK, &forwarded, &previous);

    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        std::perror("Agent.exe: fork");
        return 127;
    }
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the stub died before the death signal was set
        std::vector<char*> args;
        args.push_back(const_cast<char*>("/usr/bin/python3"));
        args.push_back(script.data());
        args.push_back(stubPid.data());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "Agent.exe: cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    g_child = child;
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("Agent.exe: waitpid");
            return 127;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}
