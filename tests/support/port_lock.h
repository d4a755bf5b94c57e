#pragma once
// The MCP port 11436 is fixed. Tests that listen on it or expect it free hold
// this machine-wide lock for their whole run, so that test runs of several
// checkouts on one machine never meet on the port.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace norl::testing {

class McpPortLock {
public:
    McpPortLock() {
        fd_ = ::open("/tmp/norl-test-port-11436.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~McpPortLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    McpPortLock(const McpPortLock&) = delete;
    McpPortLock& operator=(const McpPortLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace norl::testing
