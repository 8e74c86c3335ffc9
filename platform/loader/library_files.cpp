// Library names and the folders libraries are found in.
#include "library_files.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ceplatform {
namespace {

// Reduces a wide library name to a lower-case ASCII base name, then probes a list of folders for a
// readable shared object of that name. A base name holds no separator and is never dots alone, so
// the search joins it straight into a path. Both steps report failure as an empty string, and an
// empty base name gives an empty search result. The folder list is built anew for each search.
constexpr char kLibraryPathVariable[] = "CE_LIBRARY_PATH";
constexpr char kDriverFolder[] = "/../drivers";
constexpr char kDllEnding[] = ".dll";
constexpr size_t kMaxBaseName = 64;

bool IsNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
}

char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The folder libceplatform.so was mapped from.
std::string PlatformFolder() {
    Dl_info info{};
    // The address of a function in this library leads dladdr to the file it was mapped from.
    if (dladdr(reinterpret_cast<void*>(&LibraryBaseName), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string file(info.dli_fname);
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders;
    if (const char* variable = std::getenv(kLibraryPathVariable)) {
        std::string list(variable);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            // Empty entries are skipped: "a::b" gives "a" and "b", and an empty variable gives no
            // folder.
            if (end > start) {
                folders.push_back(list.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    const std::string platform = PlatformFolder();
    if (!platform.empty()) {
        folders.push_back(platform + kDriverFolder);
        folders.push_back(platform);
    }
    return folders;
}

}  // namespace

std::string LibraryBaseName(LPCWSTR name) {
    if (name == nullptr) {
        return std::string();
    }
    const WCHAR* start = name;
    for (const WCHAR* c = name; *c != 0; ++c) {
        if (*c == u'\\' || *c == u'/') {
            start = c + 1;
        }
    }
    std::string base;
    for (const WCHAR* c = start; *c != 0; ++c) {
        const char16_t lower = Lower(*c);
        // The limit counts the ".dll" ending too, so a name with that ending has at most 60
        // characters before it.
        if (!IsNameChar(lower) || base.size() == kMaxBaseName) {
            return std::string();
        }
        base.push_back(static_cast<char>(lower));
    }
    if (EndsWith(base, kDllEnding)) {
        base.resize(base.size() - (sizeof(kDllEnding) - 1));
    }
    // Checked after the ending is gone: "..dll" has become "." by now and is refused.
    if (base.empty() || base.find_first_not_of('.') == std::string::npos) {
        return std::string();
    }
    return base;
}

std::string FindLibraryFile(const std::string& baseName) {
    if (baseName.empty()) {
        return std::string();
    }
    for (const std::string& folder : SearchFolders()) {
        for (const std::string& file : {folder + "/" + baseName + ".so", folder + "/lib" + baseName + ".so"}) {
            if (access(file.c_str(), R_OK) == 0) {
                return file;
            }
        }
    }
    return std::string();
}

}  // namespace ceplatform
