#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

// The per-user key from which every AirDrop source identifier (and a single book's identifier on
// the local network) is derived: 32 random bytes in "airdrop-source-key", written once and
// never replaced. It is never shown or sent; only HMACs made with it leave the program.
namespace vellisto::AirDropSourceKey {

using Key = std::array<std::uint8_t, 32>;

// Home folder / "Library/Application Support/Vellisto Sender".
std::filesystem::path supportFolder();

// Loads the key from the support folder, creating folder and key first if needed.
Key loadOrCreate();

// The same for `folder`. Safe when several processes create the key at once: all of them end up
// with the key that was published first. Throws TransferError "Не удалось сохранить
// идентификатор папок Tarnquill Sender." for a key file of the wrong size or a failed
// publication, and std::system_error for the file system's own errors.
Key loadOrCreate(const std::filesystem::path& folder);

} // namespace vellisto::AirDropSourceKey
