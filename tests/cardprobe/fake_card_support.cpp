/*
 * Defines the shared fakeCard and an SCardTransmit that records each call before choosing its
 * answer, so that a call made to fail still appears among the sent commands.
 */
#include "fake_card.h"

#include <cstring>

FakeCard fakeCard;

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendHeader, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST* receiveHeader, LPBYTE response, LPDWORD responseLength) {
    fakeCard.sent.push_back({std::vector<BYTE>(command, command + commandLength), card, sendHeader->dwProtocol,
                             sendHeader->cbPciLength, receiveHeader != nullptr, *responseLength});
    FakeAnswer answer{SCARD_S_SUCCESS, {0x90, 0x00}, 0};
    if (!fakeCard.answers.empty()) {
        answer = fakeCard.answers.front();
        fakeCard.answers.pop_front();
    }
    // A failing answer leaves the buffer and its length untouched. claimedLength alters only the
    // reported length: 90 00 with a claim of 1000 copies two bytes and reports 1000.
    if (answer.result == SCARD_S_SUCCESS) {
        memcpy(response, answer.response.data(), answer.response.size());
        *responseLength = answer.claimedLength != 0 ? answer.claimedLength : static_cast<DWORD>(answer.response.size());
    }
    return answer.result;
}
