// The instance block: one zero-filled allocation per reader slot holding its ReaderContext, its
// CcidSlot and its InstanceRecord.
#include "instance_record.h"

#include <stddef.h>

// An instance handle is the address of the block's ReaderContext and of the block alike.
static_assert(offsetof(InstanceBlock, context) == 0, "the ReaderContext opens the instance block");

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

InstanceRecord* InstanceRecordOf(ReaderContext* instance) {
    return &reinterpret_cast<InstanceBlock*>(instance)->record;
}
