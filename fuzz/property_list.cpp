// Property lists found on disk (an existing workflow, the system's action descriptions) are
// outside input: parsing and walking them must never crash, whatever the bytes.
#include "desktop/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void walk(plist_t node, int depth)
{
    using namespace vellisto;
    if (node == nullptr || depth > 64)
        return;
    (void)plist::string(node);
    (void)plist::integer(node);
    if (plist::isDictionary(node)) {
        for (const auto& key : plist::keys(node))
            walk(plist::item(node, key.c_str()), depth + 1);
    } else if (plist::isArray(node)) {
        for (std::uint32_t i = 0; i < plist::count(node); ++i)
            walk(plist::element(node, i), depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellisto;
    try {
        PropertyList list = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        walk(list.get(), 0);
        PropertyList again = PropertyList::parse(list.xml());
        walk(again.get(), 0);
    } catch (const PropertyListError&) {
        // Not a property list, or one that cannot be written back: both are answers.
    }
    return 0;
}
