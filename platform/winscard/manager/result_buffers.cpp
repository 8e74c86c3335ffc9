// Results of a known size handed to the caller's buffer, or to one allocated for it.
#include "result_buffers.h"

#include <cstdlib>
#include <cstring>

namespace ceplatform {

// Copies a finished result out in one of three ways chosen by the length and buffer passed in:
// into a new block, as a size only, or into the caller's buffer.
PCSC_LONG DeliverResult(const void* data, PCSC_DWORD count, PCSC_DWORD elementSize, void* buffer, PCSC_DWORD* length) {
    if (length == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    const size_t bytes = static_cast<size_t>(count) * elementSize;
    if (*length == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) {
            return SCARD_E_INVALID_PARAMETER;
        }
        // An empty result still gets a block of one byte, since malloc(0) may return null and look
        // like a lack of memory.
        void* block = std::malloc(bytes != 0 ? bytes : 1);
        if (block == nullptr) {
            return SCARD_E_NO_MEMORY;
        }
        if (bytes != 0) {
            std::memcpy(block, data, bytes);
        }
        *static_cast<void**>(buffer) = block;
        *length = count;
        return SCARD_S_SUCCESS;
    }
    // Saved before the needed size overwrites it: with room for 10 and a count of 24, the caller
    // reads back 24 along with the error.
    const PCSC_DWORD room = *length;
    *length = count;
    if (buffer == nullptr) {
        return SCARD_S_SUCCESS;
    }
    if (room < count) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (bytes != 0) {
        std::memcpy(buffer, data, bytes);
    }
    return SCARD_S_SUCCESS;
}

void ReleaseResult(const void* block) {
    std::free(const_cast<void*>(block));
}

}  // namespace ceplatform
