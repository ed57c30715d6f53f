// The book check of a program that does not link it: loaded from its module on the first single
// book, never for a folder. The module lies beside the object that holds this code: in the same
// folder as a command module that loads it, or, for a program, at the same fixed path from the
// program's file as the command modules. It is never searched for.
#include "selection/BookCheck.h"

#include "platform/Localization.h"
#include "platform/LocalizedError.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vellisto {

namespace {

    std::string moduleFolder()
    {
        Dl_info info {};
        link_map* object = nullptr;
        if (::dladdr1(
                reinterpret_cast<const void*>(&bookCheck), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP)
                != 0
            && object != nullptr && object->l_name != nullptr && object->l_name[0] != '\0') {
            const std::string path = object->l_name;
            return path.substr(0, path.rfind('/') + 1);
        }
        // The program's own file (a program's entry in the list of loaded objects has no name).
        std::error_code error;
        std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
        if (error || path.empty())
            return {};
        path.erase(path.rfind('/') + 1);
        return path + VELLISTO_BOOK_CHECK_FROM_PROGRAM "/";
    }

    struct Loaded {
        VellistoCheckBook check = nullptr;
        std::string why;
    };

    Loaded load()
    {
        const std::string folder = moduleFolder();
        if (folder.empty())
            return { .why = "cannot find its own file" };
        const std::string path = folder + bookCheckModuleName;
        void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        void* check = module != nullptr ? ::dlsym(module, bookCheckSymbol) : nullptr;
        if (check == nullptr) {
            const char* why = ::dlerror();
            return { .why = why != nullptr ? why : path };
        }
        // The module stays loaded for the rest of the run.
        return { .check = reinterpret_cast<VellistoCheckBook>(check), .why = {} };
    }

} // namespace

VellistoCheckBook bookCheck()
{
    static const Loaded loaded = load();
    if (loaded.check == nullptr) {
        std::string text
            = localized("Couldn’t check the book: a part of Tarnquill Sender is missing or damaged (%s). Reinstall "
                        "Tarnquill Sender.");
        if (const auto at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, loaded.why);
        throw LocalizedError(text);
    }
    return loaded.check;
}

} // namespace vellisto
