/*
 * Sorts a handshake error into key mismatch or not, first by how the connection ended, then by the
 * reason packed into an OpenSSL code.
 */
#include "transport/NetworkError.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vellisto {

bool brokenOffForOtherKey(const std::error_code& code)
{
    if (code == asio::ssl::error::stream_truncated || code == asio::error::eof || code == asio::error::connection_reset)
        return true;
    // Reason numbers mean something only in OpenSSL's category; another category's value could
    // match one by chance.
    if (code.category() != asio::error::get_ssl_category())
        return false;
    switch (ERR_GET_REASON(static_cast<unsigned long>(code.value()))) {
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_DIGEST_CHECK_FAILED:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return true;
    default:
        return false;
    }
}

} // namespace vellisto
