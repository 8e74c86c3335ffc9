// SCardListReaders and SCardListReaderGroups: the names drivers introduced, in their order, and
// the group they all belong to, each as a multi-string (every name ends with a null character,
// the list with an empty name) in the caller's text width. Neither query is directed at a context:
// a null context lists the same.
#include <string>

#include "pcsc_manager.h"
#include "resource_manager.h"
#include "result_buffers.h"
#include "scenario_boot.h"

namespace ceplatform {
namespace {

// The group of every reader of the platform, and the group that names all readers.
constexpr char kDefaultGroup[] = "SCard$DefaultReaders";
constexpr char kAllReadersGroup[] = "SCard$AllReaders";
constexpr SCARDCONTEXT kNoContext = 0;

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Group names compare without regard to case.
template <typename Char>
bool IsGroup(const Char* name, const char* group) {
    for (; *name != 0 && *group != 0; ++name, ++group) {
        if (static_cast<unsigned long>(*name) > 0x7F || Upper(static_cast<char>(*name)) != Upper(*group)) {
            return false;
        }
    }
    return *name == 0 && *group == 0;
}

// Whether the readers of the platform belong to one of the groups of the multi-string; no list,
// or an empty one, asks for every reader.
template <typename Char>
bool GroupsHoldTheReaders(const Char* groups) {
    if (groups == nullptr || groups[0] == 0) {
        return true;
    }
    for (const Char* group = groups; *group != 0; group += std::char_traits<Char>::length(group) + 1) {
        if (IsGroup(group, kDefaultGroup) || IsGroup(group, kAllReadersGroup)) {
            return true;
        }
    }
    return false;
}

template <typename Char>
PCSC_LONG DeliverList(const std::basic_string<Char>& list, Char* buffer, PCSC_DWORD* length) {
    return DeliverResult(list.data(), static_cast<PCSC_DWORD>(list.size()), sizeof(Char), buffer, length);
}

// Without a context the device still has to be up for its readers to be known.
PCSC_LONG CheckListArguments(SCARDCONTEXT context, const PCSC_DWORD* length) {
    if (length == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (context == kNoContext) {
        return BootFromScenario() ? SCARD_S_SUCCESS : SCARD_E_NO_SERVICE;
    }
    return IsValidContext(context) == SCARD_S_SUCCESS ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

template <typename Char>
PCSC_LONG ListReadersAs(SCARDCONTEXT context, const Char* groups, Char* readers, PCSC_DWORD* length) {
    const PCSC_LONG arguments = CheckListArguments(context, length);
    if (arguments != SCARD_S_SUCCESS) {
        return arguments;
    }
    SyncReaders();
    ResourceManager& manager = Manager();
    std::basic_string<Char> list;
    if (GroupsHoldTheReaders(groups)) {
        std::lock_guard<std::mutex> held(manager.lock);
        for (const ReaderRef& reader : manager.readers) {
            list.append(NameAs<Char>(*reader));
            list.push_back(Char(0));
        }
    }
    if (list.empty()) {
        if (*length != SCARD_AUTOALLOCATE) {
            *length = 1;
        }
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    list.push_back(Char(0));
    return DeliverList(list, readers, length);
}

template <typename Char>
PCSC_LONG ListGroupsAs(SCARDCONTEXT context, Char* groups, PCSC_DWORD* length) {
    const PCSC_LONG arguments = CheckListArguments(context, length);
    if (arguments != SCARD_S_SUCCESS) {
        return arguments;
    }
    std::basic_string<Char> list(std::begin(kDefaultGroup), std::end(kDefaultGroup));  // its null included
    list.push_back(Char(0));
    return DeliverList(list, groups, length);
}

}  // namespace

PCSC_LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers, PCSC_DWORD* length) {
    return ListReadersAs(context, groups, readers, length);
}

PCSC_LONG ListReaders(SCARDCONTEXT context, const WCHAR* groups, WCHAR* readers, PCSC_DWORD* length) {
    return ListReadersAs(context, groups, readers, length);
}

PCSC_LONG ListReaderGroups(SCARDCONTEXT context, char* groups, PCSC_DWORD* length) {
    return ListGroupsAs(context, groups, length);
}

PCSC_LONG ListReaderGroups(SCARDCONTEXT context, WCHAR* groups, PCSC_DWORD* length) {
    return ListGroupsAs(context, groups, length);
}

}  // namespace ceplatform
