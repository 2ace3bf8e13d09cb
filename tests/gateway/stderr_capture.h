// StderrCapture: standard error goes to a file while the object lives, so that a test can
// read back the log records the code under test wrote.
//
// Thread safety: make and destroy it on the test thread; Text() may be called at any time.
#ifndef SCOPEGATE_TESTS_GATEWAY_STDERR_CAPTURE_H_
#define SCOPEGATE_TESTS_GATEWAY_STDERR_CAPTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace scopegate::testing {

class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/scopegate-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Everything written to standard error so far.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_, saved_;
  std::string path_;
};

}  // namespace scopegate::testing

#endif  // SCOPEGATE_TESTS_GATEWAY_STDERR_CAPTURE_H_
