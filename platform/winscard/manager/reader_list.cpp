// SCardListReaders: the names drivers introduced, in their order, as one multi-string (every name
// ends with a null character, the list with an empty name).
#include <cstring>

#include "pcsc_manager.h"
#include "resource_manager.h"

namespace ceplatform {

PCSC_LONG ListReaders(SCARDCONTEXT context, char* readers, PCSC_DWORD* length) {
    if (length == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (IsValidContext(context) != SCARD_S_SUCCESS) {
        return SCARD_E_INVALID_HANDLE;
    }
    SyncReaders();
    ResourceManager& manager = Manager();
    std::string list;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        for (const ReaderRef& reader : manager.readers) {
            list.append(reader->name);
            list.push_back('\0');
        }
    }
    list.push_back('\0');
    const PCSC_DWORD needed = list.size();
    const PCSC_DWORD room = *length;
    *length = needed;
    if (list.size() == 1) {
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    if (readers == nullptr) {
        return SCARD_S_SUCCESS;
    }
    if (room < needed) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(readers, list.data(), list.size());
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
