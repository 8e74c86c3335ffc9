// The reader rig: a context set up as the stream driver sets it up, with the CCID reader
// operations as its callbacks, over a simulated reader.
#include "reader_rig.h"

#include <cstdio>
#include <cstring>

#include "atr.h"
#include "platform_test.h"
#include "reader_operations.h"
#include "request.h"

namespace {

const DWORD kFrameBufferSize = 288;

// Callbacks not assigned here stay null through the empty initializer.
ReaderCallbacks CcidCallbacks() {
    ReaderCallbacks callbacks = {};
    callbacks.power = ReaderPower;
    callbacks.transmit = ReaderTransmit;
    callbacks.setProtocol = ReaderSetProtocol;
    callbacks.vendorRequest = ReaderVendorRequest;
    return callbacks;
}

// What instance creation takes from the CCID class descriptor.
void FillReaderCapabilities(ReaderContext* context, const SimCcidClassDescriptor& ccid) {
    ReaderCapabilities& caps = context->readerCaps;
    // Copied without translation, because dwProtocols uses the same bits as the SCARD_PROTOCOL
    // masks: 1 for T=0, 2 for T=1.
    caps.supportedProtocols = ccid.dwProtocols;
    caps.readerType = SCARD_READER_TYPE_USB;
    caps.defaultClock = ccid.dwDefaultClock;
    caps.maxClock = ccid.dwMaximumClock;
    caps.defaultDataRate = ccid.dwDataRate;
    caps.maxDataRate = ccid.dwMaxDataRate;
    caps.maxIfsd = ccid.dwMaxIFSD;
    caps.dataRates.list = builtInDataRates;
    caps.dataRates.count = BUILT_IN_DATA_RATE_COUNT;
}

}  // namespace

Bytes Join(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The loop starts at 1 to leave out TS. For 3B 90 94 01 it gives 90 ^ 94 ^ 01 = 05, which is
// appended, so that the XOR from T0 through TCK is 0.
Bytes WithCheckByte(Bytes atr) {
    BYTE check = 0;
    for (size_t i = 1; i < atr.size(); ++i) {
        check ^= atr[i];
    }
    atr.push_back(check);
    return atr;
}

// Bit n moves to bit 7 - n before the complement: 3F becomes FC, then 03. Applying the function
// twice gives the original bytes back.
Bytes InverseConvention(Bytes bytes) {
    for (BYTE& byte : bytes) {
        BYTE reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (byte & (1 << bit)) {
                reversed |= static_cast<BYTE>(0x80 >> bit);
            }
        }
        byte = static_cast<BYTE>(~reversed);
    }
    return bytes;
}

// Shifts rather than a memory copy fix the byte order: 0x12345678 becomes 78 56 34 12.
Bytes Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

Bytes IoHeader(DWORD protocol, DWORD headerLength) {
    return Join(Dword(protocol), Dword(headerLength));
}

// Only these two descriptor fields are set; the others keep the simulator's defaults, and a test
// may change them before the reader is built from the config.
SimReaderConfig ReaderAt(DWORD features, DWORD maxMessageLength) {
    SimReaderConfig config;
    config.interfaces[0].ccid.dwFeatures = features;
    config.interfaces[0].ccid.dwMaxCCIDMessageLength = maxMessageLength;
    return config;
}

std::vector<BYTE> CommandTypes(const SimCcidReader& reader) {
    std::vector<BYTE> types;
    for (const Bytes& command : CommandsSent(reader)) {
        types.push_back(command[0]);
    }
    return types;
}

std::vector<XfrBlockSent> XfrBlocksSent(const SimCcidReader& reader) {
    const BYTE kXfrBlock = 0x6F;
    std::vector<XfrBlockSent> blocks;
    for (const Bytes& command : CommandsSent(reader)) {
        if (command[0] == kXfrBlock) {
            // wLevelParameter lies little-endian in bytes 8 and 9, so 01 02 reads as 0x0201; the
            // payload starts behind the 10-byte header.
            blocks.push_back({static_cast<WORD>(command[8] | command[9] << 8), Bytes(command.begin() + 10, command.end())});
        }
    }
    return blocks;
}

Bytes Reply::Returned() const {
    // A count beyond the buffer yields an empty result instead of a read past its end, so a
    // comparison with the expected bytes fails cleanly.
    if (bytesReturned > output.size()) {
        return {};
    }
    return Bytes(output.begin(), output.begin() + bytesReturned);
}

ReaderRig::ReaderRig(const SimReaderConfig& config, std::shared_ptr<SimCard> card)
    : slots_(config, {std::move(card)}) {
    // The slot has to be added first, since Context(0) indexes the blocks that AddSlot creates.
    CcidSlot* slot = slots_.AddSlot(0);
    Bytes descriptor = config.interfaces[0].ccid.Bytes();
    // A descriptor that does not decode is only reported and construction goes on, whereas a
    // failed context set-up below aborts.
    if (CcidDecodeClassDescriptor(descriptor.data(), &slot->descriptor) != STATUS_SUCCESS) {
        std::fprintf(stderr, "the reader's class descriptor does not decode\n");
    }
    context_ = slots_.Context(0);
    context_->version = READER_CONTEXT_VERSION;
    context_->sendBufferSize = kFrameBufferSize;
    context_->receiveBufferSize = kFrameBufferSize;
    context_->callbacks = CcidCallbacks();
    FillReaderCapabilities(context_, config.interfaces[0].ccid);
    if (ReaderContextSetUp(context_) != STATUS_SUCCESS) {
        std::fprintf(stderr, "reader context set-up failed\n");
        std::abort();
    }
    context_->readerCaps.cardState = SCARD_PRESENT;
}

ReaderRig::~ReaderRig() {
    // The body runs before the members are destroyed, so the context is torn down while slots_
    // still holds its memory and the reader.
    ReaderContextTearDown(context_);
}

Reply ReaderRig::Request(DWORD ioControlCode, const Bytes& input, DWORD outputLength) {
    // The count starts at an impossible value and the output at kUntouched, so a request that
    // writes neither is told apart from one that returns zero.
    Reply reply{STATUS_SUCCESS, Bytes(outputLength, kUntouched), 0xFFFFFFFF};
    Bytes in = input;
    reply.status = ReaderRequest(context_, ioControlCode, in.empty() ? nullptr : in.data(),
                                 static_cast<DWORD>(in.size()), outputLength == 0 ? nullptr : reply.output.data(),
                                 outputLength, &reply.bytesReturned);
    return reply;
}

Reply ReaderRig::Power(DWORD operation, DWORD outputLength) {
    return Request(IOCTL_SMARTCARD_POWER, Dword(operation), outputLength);
}

Reply ReaderRig::SetProtocol(DWORD mask) {
    return Request(IOCTL_SMARTCARD_SET_PROTOCOL, Dword(mask), sizeof(DWORD));
}

Reply ReaderRig::Transmit(const Bytes& apdu, DWORD outputLength) {
    // The header takes the protocol active at the moment of the call, so one has to be selected
    // before, usually through PowerUp.
    return Request(IOCTL_SMARTCARD_TRANSMIT, Join(IoHeader(context_->cardCaps.activeProtocol), apdu), outputLength);
}

void ReaderRig::PowerUp(DWORD protocolMask) {
    Reply reply = Power(SCARD_COLD_RESET);
    // A card that is already in specific mode after the reset skips the selection, and
    // protocolMask then has no effect.
    if (reply.status == STATUS_SUCCESS && context_->readerCaps.cardState == SCARD_NEGOTIABLE) {
        reply = SetProtocol(protocolMask);
    }
    // The state is checked besides the status, because a reset can succeed and still leave the
    // card without a protocol.
    if (reply.status != STATUS_SUCCESS || context_->readerCaps.cardState != SCARD_SPECIFIC) {
        std::fprintf(stderr, "the card did not come up: status 0x%08X\n", static_cast<unsigned>(reply.status));
        std::abort();
    }
    ForgetRecords();
}

void ReaderRig::ForgetRecords() {
    slots_.reader.ClearRecords();
    platform_test::ClearRequestedDurations();
}

// Counts every allocation made, including blocks freed again during the run. With atMost 1000 and
// three allocations in the run, 997 succeed afterwards and the result is 3.
long DriverAllocationsDuring(const std::function<void()>& run, long atMost) {
    platform_test::FailAllocationAfter(static_cast<unsigned>(atMost));
    run();
    std::vector<HLOCAL> leftOver;
    // Ends only because the planned failure is still armed, so run must not lift it. The blocks
    // are kept and released after the count.
    for (HLOCAL block; (block = LocalAlloc(LPTR, 1)) != nullptr;) {
        leftOver.push_back(block);
    }
    for (HLOCAL block : leftOver) {
        LocalFree(block);
    }
    platform_test::ClearAllocationFailures();
    return atMost - static_cast<long>(leftOver.size());
}
