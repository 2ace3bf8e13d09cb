#include "src/http/client/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "src/http/client/answer_parser.h"
#include "src/http/client/connection.h"
#include "src/http/client/deadline.h"
#include "src/http/client/request.h"
#include "src/http/client/connection_pool.h"
#include "src/http/client/gzip.h"
#include "src/http/client/proxy.h"

namespace scopegate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRequests = 10;                 // per exchange, redirects included
constexpr std::uint64_t kMaxDrainBytes = 2048;   // of a redirect's body, to keep its connection
// Room for the bytes of a body still to come; without it every read asks the socket for the
// few hundred bytes the header left room for. A pooled connection keeps at most the smaller
// size.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
constexpr std::size_t kIdleBufferBytes = 4 * 1024;
constexpr std::size_t kQueryPieceBytes = 64 * 1024;  // of a query given apart, per write

std::atomic<std::uint64_t> g_next_client_id{1};

// "Get", "Post": the method as failure texts name it.
std::string OpName(bhttp::verb method) {
  std::string s(bhttp::to_string(method));
  for (std::size_t i = 1; i < s.size(); ++i) {
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

Failure Framed(bhttp::verb first_method, std::string_view url, std::string_view cause) {
  return Failure{OpName(first_method) + " " + Quote(url) + ": " + std::string(cause)};
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A GET may be sent again when a reused connection turns out dead.
bool Idempotent(bhttp::verb m) { return m == bhttp::verb::get; }

// Fills `memory`, sized to the body: what the connection's buffer already holds, then straight
// from the socket. On failure `memory` holds the bytes that arrived.
asio::awaitable<boost::system::error_code> ReadInPlace(ClientConnection& c, std::string& memory) {
  const std::size_t length = memory.size();
  const std::size_t buffered = std::min(c.buffer().size(), length);
  std::memcpy(memory.data(), c.buffer().data().data(), buffered);
  c.buffer().consume(buffered);
  if (buffered == length) co_return boost::system::error_code();
  auto [ec, n] = co_await c.Visit([&](auto& stream) {
    return asio::async_read(stream, asio::buffer(memory.data() + buffered, length - buffered),
                            kTuple);
  });
  memory.resize(buffered + n);  // a body cut short keeps what arrived
  co_return ec;
}

// The URL as failure texts show it (Redacted), with its query when that is given apart.
std::string Shown(boost::urls::url_view url, const QueryText* query) {
  return query == nullptr ? Redacted(url) : Redacted(url) + "?" + WholeText(*query);
}

// The URL that a redirect's `location` leads to from `url` (with its `query`, when that is
// given apart), for the `sent`th request of an exchange; fails with the exchange's failure.
Result<std::unique_ptr<boost::urls::url>> Redirected(bhttp::verb first_method,
                                                     boost::urls::url_view url,
                                                     const QueryText* query,
                                                     std::string_view location, int sent) {
  std::optional<boost::urls::url> whole;
  if (query != nullptr) {  // a redirect is resolved against the whole URL
    const std::string text = std::string(url.buffer()) + "?" + WholeText(*query);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Framed(first_method, Shown(url, query), parsed.error().message());
    whole.emplace(*parsed);
  }
  // Made afresh rather than assigned (see Exchange).
  const boost::urls::url_view base = whole ? boost::urls::url_view(*whole) : url;
  auto ref = boost::urls::parse_uri_reference(location);
  auto next = std::make_unique<boost::urls::url>();
  boost::system::result<void> resolved;
  if (ref) resolved = boost::urls::resolve(base, *ref, *next);
  if (!ref || !resolved) {
    std::string why = ref ? resolved.error().message() : ref.error().message();
    return Framed(first_method, Redacted(base),
                  "failed to parse Location header " + Quote(location) + ": " + why);
  }
  if (sent >= kMaxRequests) {
    return Framed(first_method, next->has_password() ? Redacted(*next) : std::string(location),
                  "stopped after 10 redirects");
  }
  return next;
}

// Writes the request with a query given apart from its URL and not held whole: the query is
// read in pieces after the URL's target and a "?".
asio::awaitable<boost::system::error_code> WriteWithQuery(ClientConnection& c,
                                                          const RequestBytes& bytes,
                                                          const QueryText& query) {
  static constexpr std::string_view kMark = "?";
  const std::array<asio::const_buffer, 3> start = {
      asio::buffer(bytes.head), asio::buffer(bytes.target), asio::buffer(kMark)};
  auto [ec, n] = co_await c.Visit([&](auto& stream) { return asio::async_write(stream, start, kTuple); });
  std::vector<char> piece(kQueryPieceBytes);
  auto reader = query.NewReader();
  while (!ec) {
    const std::size_t size = reader->Read(piece.data(), piece.size());
    if (size == 0) break;
    std::tie(ec, n) = co_await c.Visit([&](auto& stream) {
      return asio::async_write(stream, asio::buffer(piece.data(), size), kTuple);
    });
  }
  if (ec) co_return ec;
  std::tie(ec, n) = co_await c.Visit([&](auto& stream) {
    return asio::async_write(stream, asio::buffer(bytes.tail), kTuple);
  });
  co_return ec;
}

// Describes a failed read of the answer's header or body.
std::string DescribeRead(const boost::system::error_code& ec, ClientConnection& c,
                         const AnswerParser& parser, std::size_t header_limit) {
  if (parser.refusal()) return *parser.refusal();
  if (ec == bhttp::error::end_of_stream) return "EOF";
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
  if (ec == bhttp::error::header_limit) {
    return "net/http: server response headers exceeded " + std::to_string(header_limit) +
           " bytes; aborted";
  }
  if (ec == bhttp::error::buffer_overflow) return "header line too long";
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return "malformed HTTP response: " + DescribeError(ec);
  }
  return c.Describe("read", ec);
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions options)
      : options_(std::move(options)),
        id_(g_next_client_id.fetch_add(1)),
        idle_budget_(options_.max_idle_total == 0
                         ? nullptr
                         : std::make_shared<IdleBudget>(options_.max_idle_total)),
        tls_(asio::ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    if (options_.proxy_from_environment) proxy_.emplace(ProxyEnvironment::FromProcess());
  }

  // Leaves `req.url` as it was: the caller may still need it.
  asio::awaitable<Result<ClientResponse>> Exchange(ClientRequest& req);

  const std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();

 private:
  // One request sent and its answer's header read, on the connection that carries it.
  struct Answer {
    std::unique_ptr<ClientConnection> connection;
    std::unique_ptr<AnswerParser> parser;
    std::string origin;  // the pool's key for the connection
    bool asked_gzip = false;
    bool decodes_gzip = false;  // a gzip answer is decoded rather than kept as it came
  };

  // Where one request goes, and the bytes that carry it.
  struct Route {
    DialTarget target;
    bool via_proxy = false;
    RequestBytes bytes;  // refers to the URL's text
    Answer answer;       // to be: its pool key and whether gzip was asked are known
  };

  // Routes a request to `url` with the caller's `headers` and `coding` (see
  // ClientRequest::accept_encoding); fails as sending it would (a scheme other than http and
  // https, no host, no usable proxy, fields that cannot be sent). A plain function, so that
  // the URLs it handles take no room in Send's coroutine frame.
  Result<Route> Plan(bhttp::verb method, const boost::urls::url_view_base& url,
                     const bhttp::fields& headers, std::string_view coding) const;

  // Sends one request and reads the answer's header. A `repeatable` request is sent again
  // on a new connection when a reused one turns out closed before any byte of the answer.
  // Requires `url` to live until the answer's header has been read.
  asio::awaitable<Result<Answer>> Send(bhttp::verb method, bool repeatable,
                                       const boost::urls::url_view_base& url,
                                       const QueryText* query, const bhttp::fields& headers,
                                       std::string_view coding, ConnectionPool& pool,
                                       ClientDeadline& deadline);
  asio::awaitable<ClientResponse> ReadBody(Answer&& answer, ConnectionPool& pool,
                                           ClientDeadline& deadline);
  asio::awaitable<void> Drain(Answer&& answer, ConnectionPool& pool, ClientDeadline& deadline);
  // Replaces a gzip-coded `body` by its decoded bytes, spilled like an answer body; gives why
  // decoding stopped early, if it did.
  std::optional<std::string> Decode(SpillingBody& body) const;

  const ClientOptions options_;
  const std::uint64_t id_;  // names this client's pools
  const std::shared_ptr<IdleBudget> idle_budget_;  // shared by its pools on every thread
  asio::ssl::context tls_;
  std::optional<ProxySelector> proxy_;
};

asio::awaitable<Result<ClientResponse>> Client::Impl::Exchange(ClientRequest& req) {
  auto executor = co_await asio::this_coro::executor;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<ClientDeadline::Duration> overall;
  if (options_.overall_timeout) overall = *options_.overall_timeout;
  ClientDeadline deadline(executor, cancellation, overall);
  ConnectionPool& pool = ConnectionPool::For(
      asio::query(executor, asio::execution::context), id_,
      ConnectionPool::Limits{options_.max_idle_per_host, options_.idle_timeout, idle_budget_});

  const bhttp::verb first_method = req.method;
  bhttp::verb method = req.method;
  const QueryText* query = req.query.get();  // the query of the URL, when given apart
  // The URL once a redirect has been followed; on the heap, as redirects are rare and a URL
  // is large.
  std::unique_ptr<boost::urls::url> redirected;
  // The URL itself, never a view assigned anew: Boost.URL 1.81 leaves a view that is
  // assigned a url with parts of what it viewed before, which a later redirect would be
  // resolved against.
  const auto current = [&]() -> const boost::urls::url_view_base& {
    if (redirected) return *redirected;
    return req.url.view();
  };
  bhttp::fields headers = std::move(req.headers);
  bool credentials_dropped = false;

  for (int sent = 1;; ++sent) {
    const bool repeatable = req.repeatable || Idempotent(method);
    Result<Answer> answer =
        co_await Send(method, repeatable, current(), query, headers, req.accept_encoding, pool,
                      deadline);
    if (!answer.ok()) co_return Framed(first_method, Shown(current(), query), answer.error());
    const bhttp::fields& head = answer->parser->fields();
    unsigned status = answer->parser->status();
    auto location = head.find(bhttp::field::location);
    if (!IsRedirect(status) || location == head.end()) {
      ClientResponse response = co_await ReadBody(std::move(*answer), pool, deadline);
      co_return response;
    }
    auto next = Redirected(first_method, current(), query, location->value(), sent);
    if (!next.ok()) co_return next.failure();
    query = nullptr;
    co_await Drain(std::move(*answer), pool, deadline);
    if (options_.redirects_always_get || status == 301 || status == 302 || status == 303) {
      method = bhttp::verb::get;
    }
    // Credentials stay with the origin they were given for, for the rest of the chain.
    if (!credentials_dropped && Origin(**next) != Origin(req.url)) {
      DropCredentials(headers);
      credentials_dropped = true;
    }
    redirected = std::move(*next);
  }
}

Result<Client::Impl::Route> Client::Impl::Plan(bhttp::verb method,
                                               const boost::urls::url_view_base& base,
                                               const bhttp::fields& headers,
                                               std::string_view coding) const {
  const boost::urls::url_view url(base);
  if (url.scheme() != "http" && url.scheme() != "https") {
    return Failure{"unsupported protocol scheme " + Quote(url.scheme())};
  }
  if (url.host_address().empty()) return Failure{"http: no Host in request URL"};
  const bool tls = url.scheme() == "https";

  std::optional<boost::urls::url> proxy;
  if (proxy_ && !tls) {
    auto chosen = proxy_->For(url);
    if (!chosen.ok()) return chosen.failure();
    proxy = std::move(*chosen);
  }
  Route route;
  if (proxy) {
    route.target = DialTarget{std::string(proxy->host_address()),
                              std::string(EffectivePort(*proxy)), false};
    route.answer.origin = "proxy " + Origin(*proxy);
    route.via_proxy = true;
  } else {
    route.target =
        DialTarget{std::string(url.host_address()), std::string(EffectivePort(url)), tls};
    route.answer.origin = Origin(url);
  }
  route.answer.asked_gzip = coding.empty() && MayAskGzip(headers);
  const bool keeps = coding.empty() ? KeepsCoding(headers) : coding == "gzip";
  route.answer.decodes_gzip = route.answer.asked_gzip || !keeps;
  OutgoingRequest out{method, url, &headers, options_.user_agent,
                      route.answer.asked_gzip ? "gzip" : coding, std::nullopt};
  if (proxy) out.proxy = boost::urls::url_view(*proxy);
  Result<RequestBytes> bytes = SerializeRequest(out);
  if (!bytes.ok()) return bytes.failure();
  route.bytes = std::move(*bytes);
  return route;
}

asio::awaitable<Result<Client::Impl::Answer>> Client::Impl::Send(
    bhttp::verb method, bool repeatable, const boost::urls::url_view_base& url,
    const QueryText* query, const bhttp::fields& headers, std::string_view coding,
    ConnectionPool& pool, ClientDeadline& deadline) {
  if (auto why = deadline.Interruption()) co_return Failure{*why};
  Result<Route> route = Plan(method, url, headers, coding);
  if (!route.ok()) co_return route.failure();
  Answer& answer = route->answer;
  const RequestBytes& bytes = route->bytes;

  // A pooled connection may have been closed by the server while idle. Such a failure
  // shows before any byte of the answer arrives; then the request goes out once more on a
  // new connection, provided the server cannot have acted on it or only reads. A request
  // that may not go out again is sent only on a connection whose socket shows no sign of a
  // close.
  const auto probe = repeatable ? ConnectionPool::Probe::kNone : ConnectionPool::Probe::kPeer;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<ClientConnection> c;
    if (attempt == 0) c = pool.Take(answer.origin, ConnectionPool::Clock::now(), probe);
    const bool reused = c != nullptr;
    if (!c) {
      DialLimits limits{options_.connect_timeout, options_.tls_handshake_timeout};
      auto dialed = co_await DialConnection(route->target, tls_, limits, deadline);
      if (!dialed.ok()) {
        bool interrupted = deadline.Interruption().has_value();
        co_return Failure{(route->via_proxy && !interrupted ? "proxyconnect tcp: " : "") +
                          dialed.error()};
      }
      c = std::move(*dialed);
      c->Count(counts);
      // Room for a whole header block and one read beyond it: a chunk-size line or a
      // trailer block that outgrows it is refused, so no peer can grow the buffer for ever.
      c->buffer().max_size(options_.max_header_bytes + kBodyReadBytes);
    }

    boost::system::error_code ec;
    {
      auto step = deadline.Watch([conn = c.get()] { conn->Abort(); });
      if (query == nullptr) {
        std::tie(ec, std::ignore) = co_await c->Visit([&](auto& stream) {
          return asio::async_write(stream, bytes.Buffers(), kTuple);
        });
      } else if (query->Held()) {  // asked again below: a copy would widen this frame
        std::tie(ec, std::ignore) = co_await c->Visit([&](auto& stream) {
          return asio::async_write(stream, bytes.Buffers(*query->Held()), kTuple);
        });
      } else {
        ec = co_await WriteWithQuery(*c, bytes, *query);
      }
    }
    if (auto why = deadline.Interruption()) co_return Failure{*why};
    if (ec) {
      if (reused) continue;  // nothing reached a server that could answer
      co_return Failure{c->Describe("write", ec)};
    }

    auto parser =
        std::make_unique<AnswerParser>(options_.max_body_bytes, options_.spill_body_bytes);
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    {
      std::optional<ClientDeadline::Duration> limit;
      if (options_.answer_timeout) limit = *options_.answer_timeout;
      auto step = deadline.Watch([conn = c.get()] { conn->Abort(); }, limit);
      std::tie(ec, std::ignore) = co_await c->Visit([&](auto& stream) {
        return bhttp::async_read_header(stream, c->buffer(), *parser, kTuple);
      });
    }
    if (auto why = deadline.Interruption()) co_return Failure{*why};
    if (deadline.step_expired()) co_return Failure{"net/http: timeout awaiting response headers"};
    if (ec) {
      bool nothing_arrived = !parser->got_some() && c->buffer().size() == 0;
      if (reused && nothing_arrived && repeatable) continue;
      co_return Failure{DescribeRead(ec, *c, *parser, options_.max_header_bytes)};
    }
    answer.connection = std::move(c);
    answer.parser = std::move(parser);
    co_return std::move(answer);
  }
}

asio::awaitable<ClientResponse> Client::Impl::ReadBody(Answer&& answer, ConnectionPool& pool,
                                                       ClientDeadline& deadline) {
  ClientConnection& c = *answer.connection;
  AnswerParser& parser = *answer.parser;
  boost::system::error_code ec;
  std::optional<std::string> failure = deadline.Interruption();
  if (!failure) {
    auto length = parser.content_length();
    const bool in_place = parser.PrepareInPlace(ec);
    if (!ec) {
      if (!in_place && !parser.is_done() && (!length || *length > c.buffer().size())) {
        c.buffer().reserve(kBodyReadBytes);
      }
      auto step = deadline.Watch([&c] { c.Abort(); });
      if (in_place) {
        ec = co_await ReadInPlace(c, parser.body().memory);
      } else {
        std::tie(ec, std::ignore) = co_await c.Visit([&](auto& stream) {
          return bhttp::async_read(stream, c.buffer(), parser, kTuple);
        });
      }
    }
    if (ec) {
      failure = deadline.Interruption();
      if (!failure) failure = DescribeRead(ec, c, parser, options_.max_header_bytes);
    }
  }
  if (!failure && parser.keep_alive()) {
    if (c.buffer().size() == 0 && c.buffer().capacity() > kIdleBufferBytes) {
      c.buffer().shrink_to_fit();
    }
    pool.Put(answer.origin, std::move(answer.connection), ConnectionPool::Clock::now());
  }

  ClientResponse response;
  response.status = parser.status();
  SpillingBody body = std::move(parser.body());
  auto coding = parser.fields().find(bhttp::field::content_encoding);
  bool gzipped = answer.decodes_gzip && coding != parser.fields().end() &&
                 beast::iequals(coding->value(), "gzip");
  if (gzipped) {
    std::optional<std::string> decode_failure = Decode(body);
    if (!failure) failure = std::move(decode_failure);
  } else if (coding != parser.fields().end()) {
    response.content_encoding = std::string(coding->value());
  }
  response.body = std::move(body.memory);
  response.body_file = std::move(body.file);
  response.body_failure = std::move(failure);
  co_return response;
}

std::optional<std::string> Client::Impl::Decode(SpillingBody& body) const {
  const std::string too_large = AnswerTooLarge(options_.max_body_bytes);
  if (options_.spill_body_bytes == 0) {
    Gunzipped plain = Gunzip(body.memory, options_.max_body_bytes, too_large);
    body.memory = std::move(plain.data);
    return std::move(plain.failure);
  }
  // The coded body is read (from its file in pieces, when there); the decoded one spills as
  // it grows.
  SpillingBody coded = std::move(body);
  body = SpillingBody{};
  std::string piece;
  std::uint64_t offset = 0;
  bool given = false;
  auto source = [&]() -> Result<std::string_view> {
    if (!coded.file) {
      if (given) return std::string_view();
      given = true;
      return std::string_view(coded.memory);
    }
    piece.resize(kBodyReadBytes);
    auto n = coded.file.ReadAt(offset, piece.data(), piece.size());
    if (!n.ok()) return n.failure();
    offset += *n;
    return std::string_view(piece.data(), *n);
  };
  auto sink = [&](std::string_view decoded) {
    Status s = body.Append(decoded, options_.spill_body_bytes);
    if (!s.ok()) return Status(Failure{"net/http: answer body could not be stored: " + s.error()});
    return s;
  };
  return GunzipStream(source, sink, options_.max_body_bytes, too_large);
}

asio::awaitable<void> Client::Impl::Drain(Answer&& answer, ConnectionPool& pool,
                                          ClientDeadline& deadline) {
  AnswerParser& parser = *answer.parser;
  auto length = parser.content_length();
  if (!parser.is_done() && !(length && *length <= kMaxDrainBytes)) co_return;
  ClientConnection& c = *answer.connection;
  boost::system::error_code ec;
  {
    auto step = deadline.Watch([&c] { c.Abort(); });
    std::tie(ec, std::ignore) = co_await c.Visit([&](auto& stream) {
      return bhttp::async_read(stream, c.buffer(), parser, kTuple);
    });
  }
  if (!ec && parser.keep_alive()) {
    pool.Put(answer.origin, std::move(answer.connection), ConnectionPool::Clock::now());
  }
}

std::string WholeUrl(const ClientRequest& r) {
  std::string url(r.url.buffer());
  if (r.query) url.append("?").append(WholeText(*r.query));
  return url;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

const ConnectionCounts& Client::connection_counts() const { return *impl_->counts; }

std::unique_ptr<Client> Client::New(ClientOptions options) {
  return std::unique_ptr<Client>(new Client(std::make_unique<Impl>(std::move(options))));
}

asio::awaitable<Result<ClientResponse>> Client::Exchange(ClientRequest req) {
  // Cancellation must come back as a value here, not as an exception from a later
  // co_await; the caller's own setting is put back before returning.
  const bool caller_throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Result<ClientResponse>> result;
  try {
    Result<ClientResponse> r = co_await impl_->Exchange(req);
    result.emplace(std::move(r));
  } catch (const std::exception& e) {
    result.emplace(Framed(req.method, Shown(req.url, req.query.get()), e.what()));
  }
  co_await asio::this_coro::throw_if_cancelled(caller_throws);
  co_return std::move(*result);
}

}  // namespace scopegate::http
