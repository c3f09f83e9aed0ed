/*
 * Writes the client's upgrade request and judges the server's answer to it. Nothing is kept
 * between the calls: the caller takes a key from NewHandshakeKey, puts it into HandshakeRequest
 * and must give the same key to CheckHandshakeResponse, along with whether compression was
 * offered. The check computes the expected accept value again from that key, then lets
 * ReadDeflateAnswer sum up the extension headers.
 */
#include "browser/websocket_handshake.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/core/base64.h"
#include "base/core/format.h"
#include "base/core/strings.h"

namespace browser {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr std::string_view kBadCompression = "websocket: invalid compression negotiation";
// Fixed by RFC 6455 and the same for every client and server; with another value no accept value
// would match.
constexpr std::string_view kKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const void* data, size_t n) {
  std::string out;
  base::AppendBase64(out, std::string_view(static_cast<const char*>(data), n));
  return out;
}

// The sizes are compared first because std::equal is given no end for `b`. The casts matter too:
// std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives at least one part, even for an empty string, so callers may use the first without a check.
// The parts are trimmed views into `s` and must not outlive it. "a, ,b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(base::Trim(s.substr(0, i)));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// True when some header `name` has `token` in its comma-separated list.
bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  // A header may be repeated on several lines, so each of them is searched.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    for (std::string_view t : Split(it->value(), ',')) {
      if (EqualFold(t, token)) return true;
    }
  }
  return false;
}

// What the server's Sec-WebSocket-Extensions says about permessage-deflate.
struct DeflateAnswer {
  bool named = false;
  bool valid = false;
  int client_window_bits = 15;
};

DeflateAnswer ReadDeflateAnswer(const http::fields& fields) {
  DeflateAnswer answer;
  for (auto [it, end] = fields.equal_range(http::field::sec_websocket_extensions); it != end;
       ++it) {
    for (std::string_view ext : Split(it->value(), ',')) {
      std::vector<std::string_view> params = Split(ext, ';');
      if (!EqualFold(params[0], "permessage-deflate")) continue;
      // Named but not valid, so the caller refuses it even when both entries are fine by
      // themselves.
      if (answer.named) return DeflateAnswer{true, false};  // named twice
      answer.named = true;
      bool server_nct = false, client_nct = false, bad = false;
      for (size_t i = 1; i < params.size(); ++i) {
        std::string_view p = params[i];
        size_t eq = p.find('=');
        std::string_view key = base::Trim(p.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? "" : base::Trim(p.substr(eq + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        if (EqualFold(key, "server_no_context_takeover")) {
          server_nct = true;
        } else if (EqualFold(key, "client_no_context_takeover")) {
          client_nct = true;
        } else if (EqualFold(key, "client_max_window_bits")) {
          // The window our deflater may use; absent value means the largest.
          if (value.empty()) continue;
          int bits = 0;
          // 100 marks a bad number and sticks: "12" goes 1, 12, while "9x" goes 9, 100. Once
          // `bits` reaches 100 it takes no more digits, so a long value can't overflow and still
          // fails the range check.
          for (char c : value)
            bits = c >= '0' && c <= '9' && bits < 100 ? bits * 10 + (c - '0') : 100;
          if (bits < 8 || bits > 15) bad = true;
          answer.client_window_bits = bits;
        } else if (EqualFold(key, "server_max_window_bits")) {
          // Our inflater always has the largest window, so any value will do.
        } else {
          bad = true;
        }
      }
      // Without both parameters one side could carry its compression window over from one message
      // to the next, and messages would no longer stand alone.
      answer.valid = server_nct && client_nct && !bad;
    }
  }
  return answer;
}

}  // namespace

std::string NewHandshakeKey() {
  unsigned char nonce[16];
  std::random_device rd;
  // Four draws of 32 bits fill the 16 bytes.
  for (size_t i = 0; i < sizeof(nonce); i += 4) {
    const uint32_t r = rd();
    std::memcpy(nonce + i, &r, 4);
  }
  return Base64(nonce, sizeof(nonce));
}

// Hashes the key's base64 text as it stands, not the 16 bytes behind it. The 20-byte SHA-1 digest
// becomes 28 characters.
std::string HandshakeAccept(std::string_view key) {
  std::string text(key);
  text.append(kKeyGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof(digest));
}

std::string HandshakeRequest(const WebSocketUrl& url, std::string_view key,
                             bool offer_compression) {
  std::string request = base::Format(
      "GET %s HTTP/1.1\r\n"
      "Host: %s\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: %s\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      url.target, url.host_header, key);
  if (offer_compression) {
    request +=
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
        "client_no_context_takeover\r\n";
  }
  // The blank line ends the header; a server would go on waiting without it.
  request += "\r\n";
  return request;
}

base::Result<Negotiated> CheckHandshakeResponse(const http::response_header<>& response,
                                                std::string_view key, bool offered_compression) {
  // A missing accept header reads as empty here and so fails the comparison. That comparison is
  // exact, as letter case matters in base64, while the two tokens match in any case.
  if (response.result_int() != 101 || !HasToken(response, http::field::upgrade, "websocket") ||
      !HasToken(response, http::field::connection, "upgrade") ||
      base::Trim(response[http::field::sec_websocket_accept]) != HandshakeAccept(key)) {
    return base::Error(std::string(kBadHandshake));
  }
  Negotiated negotiated;
  const DeflateAnswer deflate = ReadDeflateAnswer(response);
  // When the extension isn't named, the defaults stand and the connection goes on uncompressed,
  // even if compression was offered.
  if (deflate.named) {
    // A server may not impose an extension that was not offered.
    if (!offered_compression || !deflate.valid) return base::Error(std::string(kBadCompression));
    negotiated.deflate = true;
    negotiated.client_window_bits = deflate.client_window_bits;
  }
  return negotiated;
}

}  // namespace browser
