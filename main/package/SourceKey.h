#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

// The per-user key from which every package file's source identifier (and a single book's
// identifier on the local network) is derived: 32 random bytes in "airdrop-source-key", written
// once and never replaced. It is never shown or sent; only HMACs made with it leave the program.
namespace vellisto::SourceKey {

using Key = std::array<std::uint8_t, 32>;

// The data folder (user_folders::dataHome(): $XDG_DATA_HOME, else ~/.local/share) / "tarnquill-sender".
std::filesystem::path supportFolder();

// Where earlier versions kept the key: home folder / "Library/Application Support/Vellisto Sender".
std::filesystem::path formerSupportFolder();

// Loads the key from the support folder, creating folder and key first if needed. A key left in
// the former support folder is moved first, so that source identifiers stay the same.
Key loadOrCreate();

// Moves the key file of `formerFolder` into `folder`, unless `folder` already has one (which is
// never replaced) or there is none to move. Only a key is moved: a regular file of exactly 32
// bytes, reached without following a link in its own name; anything else (a link, a pipe, a
// folder, a file of another size) stays where it is and is reported there as for
// loadOrCreate(folder), so nothing broken ever takes the new place; so is a key in a folder that
// other users may change, and nothing is moved into one. The bytes go into a new file
// that gets its name in one step, so `folder` never holds a partial key; only then does the
// former file go, and with it the former folder and its two parents if they became empty.
// Throws std::system_error naming the file when the former key cannot be read or the new one not
// written; the former key then stays where it was.
void moveFormerKey(const std::filesystem::path& formerFolder, const std::filesystem::path& folder);

// The same for `folder`. Safe when several processes create the key at once: all of them end up
// with the key that was published first. Throws TransferError "Не удалось сохранить
// идентификатор папок Tarnquill Sender." for a failed publication; with the key file as its
// subject (FailureSubject::Kind::keyFile) for anything in the key file's place that is not a
// regular file of exactly 32 bytes, which is never read from, waited on or changed; and with a
// folder as its subject (Kind::keyFolder) when other users may change `folder` or its parent,
// where no key is read or written. std::system_error for the file system's own errors.
Key loadOrCreate(const std::filesystem::path& folder);

} // namespace vellisto::SourceKey
