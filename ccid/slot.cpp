// The instance block: one zero-filled allocation per reader slot holding its ReaderContext and its
// CcidSlot.
#include "slot.h"

InstanceBlock* InstanceBlockAllocate(void) {
    InstanceBlock* block = static_cast<InstanceBlock*>(LocalAlloc(LPTR, sizeof(InstanceBlock)));
    if (block == NULL) {
        return NULL;
    }
    block->context.slot = &block->slot;
    return block;
}

void InstanceBlockFree(InstanceBlock* block) {
    if (block != NULL) {
        LocalFree(block);
    }
}
