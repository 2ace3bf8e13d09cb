// StandInServer: a programmable HTTP/1.1 server on 127.0.0.1 for tests. It plays an outside
// server (Prometheus, an identity service): it records every request it receives and
// answers each with what the test's script says, including misbehaviour (delays, resets,
// raw bytes).
//
// Thread safety: the server runs on its own thread; Requests() and Script() may be called
// from the test thread at any time.
#ifndef SCOPEGATE_TESTS_GATEWAY_STAND_IN_SERVER_H_
#define SCOPEGATE_TESTS_GATEWAY_STAND_IN_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

namespace scopegate::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  boost::beast::http::fields headers;
  std::string body;
};

// What the stand-in does with one request.
struct StandInAction {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  std::string raw;                     // when set, these bytes are written instead of an answer
  bool close = false;                  // close the connection after answering (or at once)
  int gather = 0;  // when set, hold the answer until this many are held at once (10 s at most)
  std::shared_ptr<const std::string> shared_raw;  // as raw, without a copy (huge answers)
};

class StandInServer {
 public:
  using Script = std::function<StandInAction(const RecordedRequest&)>;

  explicit StandInServer(Script script);
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;
  ~StandInServer();  // stops the thread and closes every connection

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> Requests() const;
  int Connections() const;  // connections accepted so far
  int ClosedConnections() const;  // connections whose client went away or that were closed
  void SetScript(Script script);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace scopegate::testing

#endif  // SCOPEGATE_TESTS_GATEWAY_STAND_IN_SERVER_H_
