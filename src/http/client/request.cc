#include "src/http/client/request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace scopegate::http {

namespace bhttp = boost::beast::http;

namespace {

// Fields the client writes itself; the caller's copies are not sent.
constexpr std::array<bhttp::field, 4> kOwnFields = {
    bhttp::field::host, bhttp::field::content_length, bhttp::field::transfer_encoding,
    bhttp::field::connection};

constexpr std::array<std::string_view, 7> kCredentialFields = {
    "X-Auth-Token", "X-Subject-Token", "Cookie", "Cookie2", "Authorization",
    "Www-Authenticate", "Proxy-Authorization"};

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

std::string Base64(std::string_view in) {
  // Five input bytes need 4 * ((5 + 2) / 3) = 8 characters. EVP_EncodeBlock also writes a closing
  // NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string BasicLogin(boost::urls::url_view u) {
  // user() and password() give percent-decoded text, so "a%40b" in the URL is encoded here as
  // "a@b".
  return "Basic " + Base64(std::string(u.user()) + ":" + std::string(u.password()));
}

void AddField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// Appends `s` with its ASCII letters lowered (the process keeps the "C" locale, where
// tolower changes nothing else).
void AppendLower(std::string_view s, std::string& out) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

Result<RequestBytes> SerializeRequest(const OutgoingRequest& r) {
  RequestBytes bytes;
  bytes.head.append(bhttp::to_string(r.method)).append(" ");
  if (r.proxy) {
    bytes.head.append(r.url.scheme()).append("://").append(r.url.encoded_host_and_port());
  }
  bytes.target = r.url.encoded_target();
  if (bytes.target.empty() || bytes.target.front() != '/') bytes.head.append("/");
  std::string& out = bytes.tail;
  out.reserve(256);
  out.append(" HTTP/1.1\r\n");
  AddField(out, "Host", r.url.encoded_host_and_port());
  if (!r.user_agent.empty() && r.headers->find(bhttp::field::user_agent) == r.headers->end()) {
    AddField(out, "User-Agent", r.user_agent);
  }
  if (r.method == bhttp::verb::post) AddField(out, "Content-Length", "0");
  if (r.url.has_userinfo() && r.headers->find(bhttp::field::authorization) == r.headers->end()) {
    AddField(out, "Authorization", BasicLogin(r.url));
  }
  if (r.proxy && r.proxy->has_userinfo()) {
    AddField(out, "Proxy-Authorization", BasicLogin(*r.proxy));
  }
  for (const auto& f : *r.headers) {
    if (std::find(kOwnFields.begin(), kOwnFields.end(), f.name()) != kOwnFields.end()) continue;
    if (!ValidFieldName(f.name_string())) {
      return Failure{"net/http: invalid header field name " + Quote(f.name_string())};
    }
    if (!ValidFieldValue(f.value())) {
      return Failure{"net/http: invalid header field value for " + Quote(f.name_string())};
    }
    AddField(out, f.name_string(), f.value());
  }
  if (!r.accept_encoding.empty()) AddField(out, "Accept-Encoding", r.accept_encoding);
  out.append("\r\n");
  return bytes;
}

bool ValidFieldName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(),
                                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool KeepsCoding(const bhttp::fields& headers) {
  auto accept = headers.find(bhttp::field::accept_encoding);
  // The whole value is compared: "GZIP" qualifies, "gzip, br" does not.
  return accept == headers.end() || boost::beast::iequals(accept->value(), "gzip");
}

bool MayAskGzip(const bhttp::fields& headers) {
  // A caller's Range rules gzip out because the range would then select coded bytes, and a slice
  // from the middle cannot be decoded alone.
  return headers.find(bhttp::field::accept_encoding) == headers.end() &&
         headers.find(bhttp::field::range) == headers.end();
}

std::string_view EffectivePort(boost::urls::url_view u) {
  if (u.has_port() && !u.port().empty()) return u.port();
  return boost::beast::iequals(u.scheme(), "https") ? "443" : "80";
}

std::string Origin(boost::urls::url_view u) {
  const std::string_view scheme = u.scheme();
  const std::string_view host = u.encoded_host();
  const std::string_view port = EffectivePort(u);
  std::string out;  // built in place: the pool looks a connection up by it on every request
  out.reserve(scheme.size() + 3 + host.size() + 1 + port.size());
  AppendLower(scheme, out);
  out.append("://");
  AppendLower(host, out);
  out.push_back(':');
  out.append(port);
  return out;
}

void DropCredentials(bhttp::fields& headers) {
  // Beast's erase by name ignores letter case and removes every field of that name, so repeated
  // ones go too.
  for (std::string_view name : kCredentialFields) headers.erase(name);
}

std::string Redacted(boost::urls::url_view u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Each escape is four characters and a NUL, which fits buf: 0x1b becomes \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace scopegate::http
