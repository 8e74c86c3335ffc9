// driver_apdu_loop: APDU round trips through the driver, the way an application makes them: the
// emulated device's PC/SC library, its resource manager, the driver's transmit request and the
// reader behind it (in the guest: QEMU's CCID reader through the USB pass-through). The
// counterpart of raw_ccid_loop, which sends the same APDU with no driver.
//
//   driver_apdu_loop [--count N] APDU-HEX       (CE_SCENARIO names the device to boot)
//
// Connects to the first reader (T=0 or T=1), sends the APDU N times with SCardTransmit and prints
// the last answer and the round trips per second. Exit status 1 when a step fails.
#include <winscard.h>

#include "loop_arguments.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Check(const char* step, PCSC_LONG result) {
    if (result == SCARD_S_SUCCESS) return true;
    std::fprintf(stderr, "driver_apdu_loop: %s failed with error 0x%08lx\n", step, static_cast<unsigned long>(result));
    return false;
}

int Run(SCARDCONTEXT context, long count, const std::vector<unsigned char>& command) {
    PCSC_DWORD length = 0;
    if (!Check("SCardListReaders", SCardListReaders(context, nullptr, nullptr, &length))) return 1;
    std::vector<char> readers(length);
    if (!Check("SCardListReaders", SCardListReaders(context, nullptr, readers.data(), &length))) return 1;
    SCARDHANDLE card = 0;
    PCSC_DWORD protocol = 0;
    if (!Check("SCardConnect", SCardConnect(context, readers.data(), SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol)))
        return 1;
    const PCSC_IO_REQUEST* header = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::vector<unsigned char> answer(600);
    PCSC_DWORD answerLength = 0;
    auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < count; ++done) {
        answerLength = static_cast<PCSC_DWORD>(answer.size());
        if (!Check("SCardTransmit", SCardTransmit(card, header, command.data(), static_cast<PCSC_DWORD>(command.size()),
                                                  nullptr, answer.data(), &answerLength)))
            break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (done != count) return 1;
    std::printf("answer (%lu bytes):", static_cast<unsigned long>(answerLength));
    for (PCSC_DWORD i = 0; i < answerLength; ++i) std::printf(" %02X", answer[i]);
    std::printf("\n%ld round trips in %.3f s: %.0f per second\n", done, seconds, done / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const LoopArguments arguments = ReadLoopArguments(argc, argv);
    const long count = arguments.count;
    const std::vector<unsigned char>& command = arguments.apdu;
    if (command.empty() || count < 1) {
        std::fprintf(stderr, "usage: driver_apdu_loop [--count N] APDU-HEX\n");
        return 2;
    }
    SCARDCONTEXT context = 0;
    if (!Check("SCardEstablishContext", SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context))) return 1;
    int result = Run(context, count, command);
    SCardReleaseContext(context);
    return result;
}
