#include "support/child_node.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <thread>

#include "support/process_stop.hpp"

namespace kiv::test {

ChildNode::ChildNode(const std::string& program, const std::vector<std::string>& args) {
    // The child dies with the thread that starts it (below): that must be the test's main thread.
    const pid_t parent = ::getpid();
    if (::gettid() != parent) {
        failure_ = "error a child node is started on the test's main thread only";
        return;
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return;
    }
    // The child must not outlive a test that is killed (a time-out, a signal), stopped or not: it
    // gets SIGKILL when this thread ends, and the main thread ends only with the test. The parent
    // may have ended before the prctl, and then no signal would ever come.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) return;
    for (int i = 0; i < 3; ++i) {
        auto line = read_line();
        if (!line) return;
        if (line->starts_with("error ")) {
            failure_ = *line;
            return;
        }
        std::istringstream s(*line);
        std::string key;
        s >> key;
        if (key == "node_id") s >> node_id_;
        if (key == "pubkey") s >> pubkey_hex_;
        if (key == "addr") s >> addr_;
    }
}

ChildNode::~ChildNode() {
    if (pid_ > 0) {
        resume();  // a paused child could not read its last command
        send("quit");
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 1000 && !exited; ++i) {  // up to ~10 s
            exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

void ChildNode::kill_now() {
    if (pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void ChildNode::pause() {
    if (pid_ > 0) (void)stop_process(pid_);
}

void ChildNode::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void ChildNode::send(const std::string& line) {
    const std::string l = line + "\n";
    if (to_child_ >= 0) (void)!::write(to_child_, l.data(), l.size());
}

std::optional<std::string> ChildNode::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
        pollfd p{from_child_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[512];
        const ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace kiv::test
