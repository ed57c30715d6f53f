#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"

#include "Failure.h"
#include "Usage.h"

#include "CommandLine.h"

#include "controller/FailureMessage.h"
#include "controller/SelectionPath.h"
#include "controller/SenderText.h"

#include "messages/FolderTransferOffer.h"
#include "package/SourceKey.h"
#include "platform/Hex.h"
#include "platform/Localization.h"
#include "platform/LocalizedError.h"
#include "platform/SecretMemory.h"
#include "selection/SourceFolder.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnquill::send {

namespace {

    // 64 hexadecimal digits, either case, as 32 bytes.
    std::optional<vellisto::SecretBytes> keyFromHex(const std::string& hex)
    {
        vellisto::SecretBytes key(32);
        if (!vellisto::hex::decode(hex, key))
            return std::nullopt;
        return key;
    }

} // namespace

int offer(const Arguments& arguments)
{
    OfferOptions options;
    if (auto status = read(arguments, options))
        return *status;
    std::optional<std::string>& keyHex = options.keyHex;
    vellisto::SecretBytes key;
    // A key given here is a pairing key: from now on it is in memory.
    if (keyHex)
        vellisto::secrets::keepOutOfDumps();
    // "-" reads the digits from standard input, which keeps a pairing key out of the process
    // list that every user of the machine can read.
    if (keyHex && *keyHex == "-") {
        std::string line;
        std::getline(std::cin, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        keyHex = line;
        vellisto::secrets::wipe(line.data(), line.size());
    }
    if (keyHex) {
        auto parsed = keyFromHex(*keyHex);
        vellisto::secrets::wipe(keyHex->data(), keyHex->size());
        if (!parsed) {
            return tarnquill::usageError(
                "tarnquill-send offer", vellisto::senderText("--key-hex needs 64 hexadecimal digits"));
        }
        key = std::move(*parsed);
    }

    const std::filesystem::path selection = vellisto::selectedItem(options.path);
    try {
        const vellisto::SourceFolder source(selection);
        if (!keyHex) {
            const auto sourceKey = vellisto::SourceKey::loadOrCreate();
            key.assign(sourceKey.begin(), sourceKey.end());
        }
        std::cout << source.offer(key).encode(true) << '\n';
        return finishOutput("tarnquill-send");
    } catch (...) {
        return reportFailure("tarnquill-send", std::current_exception());
    }
}

} // namespace tarnquill::send
