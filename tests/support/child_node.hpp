#pragma once
// Runs tests/support/mesh_child_main.cpp as a child process (fork and exec) and talks to it line
// by line. The child is stopped by its pid when the object goes away, and dies with the thread that
// made the object (make it on the test's main thread).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

class ChildNode {
public:
    // Starts the program with `args` and reads its three introduction lines.
    explicit ChildNode(const std::string& program, const std::vector<std::string>& args = {});
    ~ChildNode();  // "quit", a bounded wait, then SIGKILL by pid if it has not exited
    ChildNode(const ChildNode&) = delete;
    ChildNode& operator=(const ChildNode&) = delete;

    bool started() const { return pid_ > 0 && node_id_ != 0; }
    pid_t pid() const { return pid_; }
    std::uint64_t node_id() const { return node_id_; }
    const std::string& pubkey_hex() const { return pubkey_hex_; }
    const std::string& addr() const { return addr_; }
    // The child's "error ..." line when it could not make its node.
    const std::string& failure() const { return failure_; }

    void send(const std::string& line);
    // SIGKILL by pid and reap: the node vanishes without a word, as on a crash.
    void kill_now();
    // SIGSTOP and SIGCONT by pid: the node falls silent for a while, then carries on. pause()
    // returns once every thread of the child has stopped.
    void pause();
    void resume();
    // The next output line, or none when `limit` passes (or the child closed its output).
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::uint64_t node_id_ = 0;
    std::string pubkey_hex_;
    std::string addr_;
    std::string failure_;
};

}  // namespace kiv::test
