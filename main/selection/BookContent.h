#pragma once

#include "platform/FileDescriptor.h"

#include <string_view>

namespace vellisto {

// Whether a single chosen book's content is what its extension says: for "pdf" a document that
// opens, is not encrypted and has a page (a /Page dictionary reached down the /Kids of the
// catalog's page tree, at most 256 levels deep; only the nodes on the way to the first page are
// read, never every page); for anything else an EPUB whose archive begins with the
// stored "mimetype" entry and lists "META-INF/container.xml". Reads only through `book`, the
// verified open file (positioned at 0); its position afterwards is unspecified.
//
// Throws TransferError "This PDF is encrypted. Choose an unencrypted copy." for any encrypted
// PDF, whether or not a password would open it, and std::system_error when reading or seeking
// the file fails.
bool matchesFormat(std::string_view extension, const FileDescriptor& book);

} // namespace vellisto
