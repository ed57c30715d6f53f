#pragma once

#include <string>
#include <system_error>

namespace vellisto {

// Every failure of the connection layer itself: name resolution, TCP, TLS (asio and OpenSSL
// categories). Failures the user must read in the product's own words stay TransferError, and
// cancellation stays a cancellation.
class NetworkError : public std::system_error {
public:
    explicit NetworkError(std::error_code code) : std::system_error(code) { }
    NetworkError(std::error_code code, const std::string& what) : std::system_error(code, what) { }
};

// True for a TLS handshake that the peer broke off because the two ends hold different
// pre-shared keys: with such a key, the first record either side cannot open, or the peer hanging
// up on it.
bool brokenOffForOtherKey(const std::error_code& code);

} // namespace vellisto
