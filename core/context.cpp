// Set-up and tear-down of a reader context's resources (frame buffers, lock, card-wait events),
// the card-change signal, and the reset of what is known about the card.
#include "atr.h"
#include "reader_context.h"
#include "t1_moves.h"

namespace {

// The card is offered the reader's maxIfsd when it lies between 1 and 253; otherwise (0 = not
// stated, or beyond what one T=1 block can carry) the largest IFSD of ISO 7816-3, 254.
const DWORD LARGEST_READER_IFSD_KEPT = 253;
const UCHAR MAX_T1_IFSD = 254;

// Everything step 4 of the set-up obtains, kept apart until all of it has succeeded.
struct SetUpResources {
    PUCHAR sendBuffer;
    PUCHAR receiveBuffer;
    ReaderSync* sync;
    HANDLE cardChangeEvent;
    HANDLE cancelWaitEvent;
};

void FreeBlock(void* block) {
    if (block != nullptr) {
        LocalFree(block);
    }
}

void CloseEvent(HANDLE event) {
    if (event != nullptr) {
        CloseHandle(event);
    }
}

HANDLE CreateAutoResetEvent() {
    return CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

bool Obtain(SetUpResources* resources, const ReaderContext& context) {
    resources->sendBuffer = static_cast<PUCHAR>(LocalAlloc(LPTR, context.sendBufferSize));
    resources->receiveBuffer = static_cast<PUCHAR>(LocalAlloc(LPTR, context.receiveBufferSize));
    resources->sync = static_cast<ReaderSync*>(LocalAlloc(LPTR, sizeof(ReaderSync)));
    resources->cardChangeEvent = CreateAutoResetEvent();
    resources->cancelWaitEvent = CreateAutoResetEvent();
    return resources->sendBuffer != nullptr && resources->receiveBuffer != nullptr &&
           resources->sync != nullptr && resources->cardChangeEvent != nullptr &&
           resources->cancelWaitEvent != nullptr;
}

// Releases in reverse order of Obtain; each empty member is skipped.
void Release(const SetUpResources& resources) {
    CloseEvent(resources.cancelWaitEvent);
    CloseEvent(resources.cardChangeEvent);
    FreeBlock(resources.sync);
    FreeBlock(resources.receiveBuffer);
    FreeBlock(resources.sendBuffer);
}

void Install(ReaderContext* context, const SetUpResources& resources) {
    context->sendBuffer = resources.sendBuffer;
    context->receiveBuffer = resources.receiveBuffer;
    ReaderSync* sync = resources.sync;
    sync->cardChangeEvent = resources.cardChangeEvent;
    sync->cancelWaitEvent = resources.cancelWaitEvent;
    InitializeCriticalSection(&sync->requestLock);
    sync->owner = context;
    context->sync = sync;
    context->cardCaps.clockRateTable = clockRateTable;
    context->cardCaps.bitRateTable = bitRateTable;
}

void RaiseToMinimum(DWORD* size) {
    if (*size < MIN_FRAME_BUFFER_SIZE) {
        *size = MIN_FRAME_BUFFER_SIZE;
    }
}

// A list that the reader backend allocated; the two-entry default list inside the capabilities and
// the built-in tables are not the context's to free.
void ReleaseValueList(ValueList* list, const DWORD* defaultList, const DWORD* builtInList) {
    if (list->count == 0) {
        return;
    }
    if (list->list != nullptr && list->list != defaultList && list->list != builtInList) {
        LocalFree(const_cast<DWORD*>(list->list));
    }
    list->list = nullptr;
}

}  // namespace

NTSTATUS ReaderContextSetUp(ReaderContext* context) {
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (context->version > READER_CONTEXT_VERSION || context->version < READER_CONTEXT_MIN_VERSION) {
        return STATUS_UNSUCCESSFUL;
    }
    RaiseToMinimum(&context->sendBufferSize);
    RaiseToMinimum(&context->receiveBufferSize);

    SetUpResources resources = {};
    if (!Obtain(&resources, *context)) {
        Release(resources);
        context->sync = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Install(context, resources);
    return STATUS_SUCCESS;
}

void ReaderContextTearDown(ReaderContext* context) {
    if (context == nullptr) {
        return;
    }
    FreeBlock(context->sendBuffer);
    context->sendBuffer = nullptr;
    FreeBlock(context->receiveBuffer);
    context->receiveBuffer = nullptr;

    ReaderSync* sync = context->sync;
    if (sync != nullptr) {
        CloseEvent(sync->cardChangeEvent);
        CloseEvent(sync->cancelWaitEvent);
        DeleteCriticalSection(&sync->requestLock);
        LocalFree(sync);
        context->sync = nullptr;
    }

    FreeBlock(context->t1.replyBuffer);
    context->t1.replyBuffer = nullptr;

    ReaderCapabilities& caps = context->readerCaps;
    ReleaseValueList(&caps.clockFrequencies, &caps.defaultClock, nullptr);
    ReleaseValueList(&caps.dataRates, &caps.defaultDataRate, builtInDataRates);
}

void SignalCardChange(ReaderContext* context) {
    if (context == nullptr || context->sync == nullptr) {
        return;
    }
    SetEvent(context->sync->cardChangeEvent);
}

void ClearCardCapabilities(ReaderContext* context) {
    if (context == nullptr) {
        return;
    }
    CardCapabilities& caps = context->cardCaps;
    const ClockRateRow* clockRates = caps.clockRateTable;
    const BitRateRow* bitRates = caps.bitRateTable;
    caps = CardCapabilities{};
    caps.clockRateTable = clockRates;
    caps.bitRateTable = bitRates;

    // The next T=1 exchange starts with the S(IFS request) that follows every reset.
    T1MakeMove(&context->t1, T1_EVENT_CARD_RESET);
    caps.offeredProtocols = SCARD_PROTOCOL_RAW;
    context->t1.ownSequence = 0;
    context->t1.cardSequence = 0;

    const DWORD readerIfsd = context->readerCaps.maxIfsd;
    const bool readerIfsdFits = readerIfsd >= 1 && readerIfsd <= LARGEST_READER_IFSD_KEPT;
    context->t1.ifsd = readerIfsdFits ? static_cast<UCHAR>(readerIfsd) : MAX_T1_IFSD;
}
