/*
 * Turns a caught exception into the words and choices offered to the user. Each function rethrows
 * the pointer inside its own try block and lets the first matching catch clause decide, so nothing
 * is kept between calls and one pointer can be passed to several of them. connectionFailureMessage
 * tries wordings that name the address and leaves the rest to failureMessage, which has a general
 * sentence for whatever it does not recognise. The pointer must hold an exception, since
 * rethrowing a null one is undefined.
 */
#include "controller/FailureMessage.h"

#include "controller/SenderText.h"
#include "pairing/KeyringError.h"
#include "platform/LocalizedError.h"
#include "platform/TransferError.h"
#include "platform/Unicode.h"
#include "transport/LocalConnection.h"
#include "transport/NetworkError.h"

#include <asio/error.hpp>

#include <cerrno>
#include <system_error>

namespace vellisto {

// The text stays empty until a clause finds a wording, and an empty text at the end selects the
// general sentence.
std::string failureMessage(std::exception_ptr error)
{
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        // Comes before the other clauses, so a network error gets this sentence whatever code it
        // carries.
        text = senderText("The connection was interrupted. Try sending again.");
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        int code = e.code().value();
        // Error numbers equal errno values only in these two categories. The same number in
        // another category means something else, so it falls through to the general sentence.
        bool platform = category == std::generic_category() || category == std::system_category();
        if (platform && (code == ENOSPC || code == EDQUOT))
            text = senderText(
                "There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.");
        else if (platform && (code == EACCES || code == EPERM))
            text = senderText("Tarnquill Sender couldn’t access your selection. Check its permissions in your file "
                              "manager and try again.");
    } catch (const LocalizedError& e) {
        text = e.errorDescription();
    } catch (...) {
    }
    // Reached with no text by a system error with another code, by an exception of an unlisted
    // type and by a localized error whose description is empty.
    if (text.empty())
        text = senderText(
            "Couldn’t prepare the transfer. Check access to your selection and the available space on this computer.");
    return text;
}

// Gives the error's own description rather than advice. The broad std::exception clause has to
// stay last of the typed ones, or it would take errors that have a better text; the result is
// empty for a thrown object of any other type.
std::string localizedDescription(std::exception_ptr error)
{
    try {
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

std::optional<std::string> failureSubject(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransferError& e) {
        if (!e.subject)
            return std::nullopt;
        // The path may hold characters unfit for display, so it is converted before it goes into
        // any of the sentences.
        const std::string path = unicode::displayable(e.subject->path);
        switch (e.subject->kind) {
        case FailureSubject::Kind::item:
            return senderText("Item: %@", { path });
        case FailureSubject::Kind::linkTarget:
            return senderText("Symbolic links aren’t followed. This one leads to “%@”; choose that instead.", { path });
        case FailureSubject::Kind::keyFile:
            return senderText("The key file %@ must hold exactly 32 bytes. It was left as it is.", { path });
        case FailureSubject::Kind::keyFolder:
            return senderText("Other users can write to the folder %@, so Tarnquill Sender keeps no key there. Make "
                              "the folder writable only by you, then try again.",
                { path });
        }
    } catch (const KeyringError&) {
        // Pairing needs the keyring itself: say what makes one answer, rather than send the user
        // back to a pairing that cannot start.
        return senderText("The pairing key is kept in a keyring that speaks the Secret Service protocol. Install "
                          "and start gnome-keyring, or turn on Secret Service integration in KeePassXC, unlock "
                          "it, then try again.");
    } catch (...) {
    }
    // Errors that name no subject and are not about the keyring end here, with no extra line to
    // show.
    return std::nullopt;
}

FailureTraits failureTraits(std::exception_ptr error)
{
    FailureTraits traits { .error = error };
    try {
        std::rethrow_exception(error);
    } catch (const UnsendableSelection& selection) {
        // The wrapped error replaces the wrapper, so a caller that words traits.error describes
        // the actual cause.
        traits.error = selection.error;
        traits.canRetry = false;
    } catch (const NotPairedError&) {
        traits.pairingMayHelp = true;
    } catch (const NetworkError& e) {
        // Some broken connections point to a different key on the other side; the code tells these
        // from plain interruptions, for which pairing is not suggested.
        traits.pairingMayHelp = brokenOffForOtherKey(e.code());
    } catch (...) {
    }
    return traits;
}

// The address is put into the sentences as given, so it should be in the form the user knows.
std::string connectionFailureMessage(std::exception_ptr error, std::string_view address)
{
    const std::string where(address);
    const auto notPaired = [&] {
        return senderText(
            "The device at %@ isn’t paired with this computer. Pair it in Tarnquill, then try again.", { where });
    };
    try {
        std::rethrow_exception(error);
    } catch (const NotPairedError&) {
        return notPaired();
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
        // Gets the same sentence as NotPairedError, in line with failureTraits, which suggests
        // pairing for both.
        if (brokenOffForOtherKey(code))
            return notPaired();
    } catch (...) {
    }
    // A network error with none of the codes above ends here too and gets the sentence about an
    // interrupted connection.
    return failureMessage(error);
}

} // namespace vellisto
