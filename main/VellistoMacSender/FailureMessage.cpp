/*
 * Turns a caught exception into text for the user by rethrowing it and letting the order of the
 * catch clauses pick the wording. connectionFailureMessage looks first for causes that concern one
 * address and falls back to failureMessage; failureSubject adds a line about the path involved,
 * made printable by displayable. Nothing is kept between calls. The exception pointer must not be
 * null, since std::rethrow_exception requires a real one.
 */
#include "VellistoMacSender/FailureMessage.h"

#include "VellistoMacSender/SenderText.h"
#include "platform/LocalizedError.h"
#include "platform/TransferError.h"
#include "transport/LocalConnection.h"
#include "transport/NetworkError.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vellisto {

namespace {

    // A handshake that the receiver broke off because the two ends hold different keys: with a
    // pre-shared key, the first record either side cannot open, or the receiver hanging up.
    bool otherKey(const std::error_code& code)
    {
        // A peer may simply hang up instead of sending an alert, so a truncated stream, an end of
        // file and a reset count too. They are compared first because they belong to other
        // categories than the SSL one tested next.
        if (code == asio::ssl::error::stream_truncated || code == asio::error::eof
            || code == asio::error::connection_reset)
            return true;
        if (code.category() != asio::error::get_ssl_category())
            return false;
        // An OpenSSL error packs several parts into one number; only the reason is compared.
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

} // namespace

std::string failureMessage(std::exception_ptr error)
{
    std::string text;
    // The NetworkError clause stands first, so a network failure gets its own text even where it
    // is also a system_error.
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        text = senderText("The connection was interrupted. Try sending again.");
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        int code = e.code().value();
        // The numbers are errno values only in these two categories. A code of another category
        // that happens to equal ENOSPC must not be read as a full disk; it leaves the text empty.
        bool platform = category == std::generic_category() || category == std::system_category();
        if (platform && (code == ENOSPC || code == EDQUOT))
            text = senderText(
                "There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again.");
        else if (platform && (code == EACCES || code == EPERM))
            text = senderText(
                "Tarnquill Sender couldn’t access your selection. Check its permissions in Finder and try again.");
    } catch (const LocalizedError& e) {
        text = e.errorDescription();
    } catch (...) {
    }
    // Unknown exceptions, system errors with other codes and a LocalizedError with an empty
    // description all arrive here without a text.
    if (text.empty())
        text = senderText(
            "Couldn’t prepare the transfer. Check access to your selection and the available space on your Mac.");
    return text;
}

std::string localizedDescription(std::exception_ptr error)
{
    try {
        // An exception that fits several clauses takes the first: its own description wins over
        // the system's message, and that over what().
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        return e.errorDescription();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Only a TransferError that carries a subject yields a line; anything else gives nullopt, so a
// front end can leave the line out.
std::optional<std::string> failureSubject(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransferError& e) {
        if (!e.subject)
            return std::nullopt;
        // A file name may hold line breaks or direction marks; escaped, they cannot disturb the
        // sentence around the path.
        const std::string path = displayable(e.subject->path);
        switch (e.subject->kind) {
        case FailureSubject::Kind::item:
            return senderText("Item: %@", { path });
        case FailureSubject::Kind::linkTarget:
            return senderText("Symbolic links aren’t followed. This one leads to “%@”; choose that instead.", { path });
        case FailureSubject::Kind::keyFile:
            return senderText("The key file %@ must hold exactly 32 bytes. It was left as it is.", { path });
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::string connectionFailureMessage(std::exception_ptr error, std::string_view address)
{
    const std::string where(address);
    try {
        std::rethrow_exception(error);
    } catch (const NotPairedError&) {
        return senderText(
            "The device at %@ isn’t paired with this computer. Pair it in Tarnquill, then try again.", { where });
    } catch (const NoAnswerError&) {
        return senderText("The device at %@ didn’t answer. Check that Tarnquill is open on it and that both devices "
                          "are on the same network.",
            { where });
    } catch (const NetworkError& e) {
        const auto code = e.code();
        if (code == asio::error::connection_refused)
            return senderText("Nothing at %@ accepts the connection. Check the address and the port, and that "
                              "Tarnquill is open on the device.",
                { where });
        if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again
            || code == asio::error::no_data)
            return senderText(
                "Couldn’t find the host of %@. Check its name, or give the device’s IP address.", { where });
        if (otherKey(code))
            return senderText(
                "The device at %@ isn’t paired with this computer. Pair it in Tarnquill, then try again.", { where });
    } catch (...) {
    }
    // Also reached by a NetworkError whose code matched none of the tests above; it then gets the
    // interrupted-connection text.
    return failureMessage(error);
}

std::string displayable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    char escape[16];
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // U8_NEXT skips a whole ill-formed sequence; each of its bytes is shown.
            for (std::int32_t j = start; j < i; ++j) {
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(bytes[j]));
                out += escape;
            }
            continue;
        }
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
            out += escape;
            continue;
        }
        // start and i enclose the bytes just decoded, so the sequence is copied unchanged rather
        // than encoded again.
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

} // namespace vellisto
