// Which kernel interface the event loop runs on. A build made with io_uring (the default)
// needs a kernel that lets it set up rings of the size the loop asks for, with the
// operations the loop submits; container runtimes' default system call filters, the
// kernel.io_uring_disabled setting and kernels before 5.6 refuse it. On such a host the
// program replaces itself, before it has read its command line or written anything, with
// the same program built on epoll, installed beside it as "scopegate-epoll". Where the
// kernel allows it (5.19 on), the rings are set up cooperative: a completion does not
// interrupt a busy worker but waits for its next entry into the kernel.
//
// Thread safety: call at the start of main, before any other thread runs.
#ifndef SCOPEGATE_FRAME_EVENT_BACKEND_H_
#define SCOPEGATE_FRAME_EVENT_BACKEND_H_

#include <string>

namespace scopegate {

// True when this build runs on io_uring and the kernel refuses what its event loop needs;
// always false for a build on epoll. Sets up and removes one ring.
bool IoUringRefused();

// Replaces the process with "scopegate-epoll" from this executable's directory, with the same
// arguments (argv[0] included) and environment. Returns only on failure, with the path tried
// and the reason.
std::string ExecEpollBuild(char** argv);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_EVENT_BACKEND_H_
