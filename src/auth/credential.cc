#include "src/auth/credential.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "src/common/blanks.h"

namespace scopegate {

namespace {

namespace http = boost::beast::http;

constexpr size_t kKeystoneAbove = 100;  // bytes; shorter tokens belong to the session backend

// The first value of header `name`, without surrounding blanks; empty when absent.
std::string_view FirstValue(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : TrimBlanks(it->value());
}

bool IsTokenByte(unsigned char c) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// The value of a cookie pair without enclosing double quotes, or nothing when it holds a
// byte that no cookie value may hold.
std::optional<std::string_view> CookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!IsCookieValueByte(c)) return std::nullopt;
  }
  return raw;
}

// The value of the first cookie named `name` in one "Cookie" line.
std::optional<std::string_view> FindCookie(std::string_view line, std::string_view name) {
  while (!line.empty()) {
    const size_t semicolon = line.find(';');
    std::string_view pair = TrimBlanks(line.substr(0, semicolon));
    line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
    const size_t equals = pair.find('=');
    std::string_view pair_name = TrimBlanks(pair.substr(0, equals));
    if (pair.empty() || !IsCookieName(pair_name) || pair_name != name) continue;
    std::optional<std::string_view> value = CookieValue(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::string SessionCookieValue(const http::fields& headers) {
  std::string name = "session";
  const std::string_view selector = FirstValue(headers, "X-Session-Id");
  if (!selector.empty()) name += selector.front();
  // Beast's equal_range spans every field between the first and the last match, so the
  // lines are picked out by name.
  for (const auto& field : headers) {
    if (field.name() != http::field::cookie) continue;
    std::optional<std::string_view> value = FindCookie(field.value(), name);
    if (value) return std::string(*value);
  }
  return std::string();
}

}  // namespace

std::optional<Credential> ReadCredential(const http::fields& headers) {
  const std::string_view token = FirstValue(headers, "X-Auth-Token");
  if (token.empty()) return std::nullopt;
  Credential c;
  c.token = std::string(token);
  c.session_cookie = SessionCookieValue(headers);
  c.keystone = c.token.size() > kKeystoneAbove;
  c.cache_key = CacheKey(c.session_cookie, c.token);
  return c;
}

std::string CacheKey(std::string_view session_cookie, std::string_view token) {
  // Fetched once: an implicit fetch per digest costs a provider lookup each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, 8> length;
  uint64_t n = session_cookie.size();
  for (size_t i = length.size(); i-- > 0; n >>= 8) length[i] = static_cast<unsigned char>(n);

  // One context per thread, reused: a new one costs two allocations on every request.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx.get(), sha256, nullptr);
  EVP_DigestUpdate(ctx.get(), length.data(), length.size());
  EVP_DigestUpdate(ctx.get(), session_cookie.data(), session_cookie.size());
  EVP_DigestUpdate(ctx.get(), token.data(), token.size());
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace scopegate
