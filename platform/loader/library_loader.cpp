// LoadLibrary, FreeLibrary, GetProcAddress: libraries are mapped once per process and counted.
// A library is never unmapped, even after its last FreeLibrary: a thread it started, or a routine
// it registered with the USB host driver, may still run its code. A library loaded again after
// its last release keeps its static state and sees DLL_PROCESS_ATTACH again.
#include <dlfcn.h>
#include <link.h>

#include <map>
#include <mutex>
#include <set>

#include "library_files.h"
#include "platform_test.h"

struct ModuleObject {
    std::string baseName;
    std::string file;
    void* mapping = nullptr;
    long references = 0;
};

namespace {

typedef BOOL (*DllEntry)(HMODULE module, DWORD reason, LPVOID reserved);

constexpr char kDllEntryName[] = "DllMain";
constexpr uintptr_t kOrdinalLimit = 0x10000;  // a "name" below this is an ordinal
constexpr size_t kMaxProcName = 255;

// Recursive: a library's DllMain may call DisableThreadLibraryCalls or load another library.
struct Loader {
    std::recursive_mutex lock;
    std::map<std::string, ModuleObject*> modules;  // by base name
    std::set<std::string> failingNames;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;
    return *loader;
}

bool IsLoadedLocked(Loader& loader, HMODULE module) {
    for (const auto& entry : loader.modules) {
        if (entry.second == module) {
            return true;
        }
    }
    return false;
}

// A symbol of this library itself, not of one it depends on (dlsym searches those too).
void* OwnSymbol(ModuleObject* module, const char* name) {
    void* symbol = dlsym(module->mapping, name);
    if (symbol == nullptr) {
        return nullptr;
    }
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info{};
    if (dlinfo(module->mapping, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own) {
        return nullptr;
    }
    return symbol;
}

bool CallDllEntry(ModuleObject* module, DWORD reason) {
    void* entry = OwnSymbol(module, kDllEntryName);
    if (entry == nullptr) {
        return true;
    }
    return reinterpret_cast<DllEntry>(entry)(module, reason, nullptr) != FALSE;
}

// The single-byte form of an entry name; false for anything but plain ASCII.
bool NarrowProcName(LPCWSTR procName, std::string* narrow) {
    for (const WCHAR* c = procName; *c != 0; ++c) {
        if (*c > 0x7F || narrow->size() == kMaxProcName) {
            return false;
        }
        narrow->push_back(static_cast<char>(*c));
    }
    return !narrow->empty();
}

HMODULE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

HMODULE LoadLibrary(LPCWSTR name) {
    const std::string baseName = ceplatform::LibraryBaseName(name);
    if (baseName.empty()) {
        return Fail(ERROR_MOD_NOT_FOUND);
    }
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    if (loader.failingNames.count(baseName) != 0) {
        return Fail(ERROR_MOD_NOT_FOUND);
    }
    auto loaded = loader.modules.find(baseName);
    if (loaded != loader.modules.end()) {
        ++loaded->second->references;
        return loaded->second;
    }
    const std::string file = ceplatform::FindLibraryFile(baseName);
    void* mapping = file.empty() ? nullptr : dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (mapping == nullptr) {
        return Fail(ERROR_MOD_NOT_FOUND);
    }
    auto* module = new ModuleObject{baseName, file, mapping, 1};
    loader.modules[baseName] = module;
    if (!CallDllEntry(module, DLL_PROCESS_ATTACH)) {
        loader.modules.erase(baseName);
        dlclose(mapping);
        delete module;
        return Fail(ERROR_DLL_INIT_FAILED);
    }
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    if (!IsLoadedLocked(loader, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--module->references > 0) {
        return TRUE;
    }
    CallDllEntry(module, DLL_PROCESS_DETACH);
    loader.modules.erase(module->baseName);
    dlclose(module->mapping);
    delete module;
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCWSTR procName) {
    std::string narrow;
    if (reinterpret_cast<uintptr_t>(procName) < kOrdinalLimit || !NarrowProcName(procName, &narrow)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    if (!IsLoadedLocked(loader, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = OwnSymbol(module, narrow.c_str());
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

// No thread notifications are ever sent on this platform; the call only checks the handle.
BOOL DisableThreadLibraryCalls(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    if (!IsLoadedLocked(loader, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace platform_test {

void SetLibraryLoadFails(LPCWSTR name, bool fails) {
    const std::string baseName = ceplatform::LibraryBaseName(name);
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    if (fails) {
        loader.failingNames.insert(baseName);
    } else {
        loader.failingNames.erase(baseName);
    }
}

std::string LibraryFile(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    return IsLoadedLocked(loader, module) ? module->file : std::string();
}

long LibraryReferences(LPCWSTR name) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> held(loader.lock);
    auto loaded = loader.modules.find(ceplatform::LibraryBaseName(name));
    return loaded == loader.modules.end() ? 0 : loaded->second->references;
}

}  // namespace platform_test
