// SCardListReaders and SCardListReaderGroups: the names drivers introduced, in their order, and
// the one group they all belong to, each as a multi-string (every name ends with a null character,
// the list with an empty name) in the caller's text width.
#include <string>

#include "pcsc_manager.h"
#include "resource_manager.h"
#include "result_buffers.h"

namespace ceplatform {
namespace {

// The group of every reader of the platform.
constexpr char kDefaultGroup[] = "SCard$DefaultReaders";

template <typename Char>
PCSC_LONG DeliverList(const std::basic_string<Char>& list, Char* buffer, PCSC_DWORD* length) {
    return DeliverResult(list.data(), static_cast<PCSC_DWORD>(list.size()), sizeof(Char), buffer, length);
}

PCSC_LONG CheckListArguments(SCARDCONTEXT context, const PCSC_DWORD* length) {
    if (length == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    return IsValidContext(context) == SCARD_S_SUCCESS ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

template <typename Char>
PCSC_LONG ListReadersAs(SCARDCONTEXT context, Char* readers, PCSC_DWORD* length) {
    const PCSC_LONG arguments = CheckListArguments(context, length);
    if (arguments != SCARD_S_SUCCESS) {
        return arguments;
    }
    SyncReaders();
    ResourceManager& manager = Manager();
    std::basic_string<Char> list;
    {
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

PCSC_LONG ListReaders(SCARDCONTEXT context, char* readers, PCSC_DWORD* length) {
    return ListReadersAs(context, readers, length);
}

PCSC_LONG ListReaders(SCARDCONTEXT context, WCHAR* readers, PCSC_DWORD* length) {
    return ListReadersAs(context, readers, length);
}

PCSC_LONG ListReaderGroups(SCARDCONTEXT context, char* groups, PCSC_DWORD* length) {
    return ListGroupsAs(context, groups, length);
}

PCSC_LONG ListReaderGroups(SCARDCONTEXT context, WCHAR* groups, PCSC_DWORD* length) {
    return ListGroupsAs(context, groups, length);
}

}  // namespace ceplatform
