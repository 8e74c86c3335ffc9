// vscard_card: a card of ours behind QEMU's CCID reader. QEMU's passthru card
// (ccid-card-passthru) is a client of a socket speaking the VSCard protocol (message layouts in
// libcacard's vscard_common.h); this program is the other end: it listens on a Unix socket, and
// once QEMU has connected it adds a reader, inserts a card by sending its ATR and answers every
// APDU that the reader passes on.
//
//   vscard_card SOCKET-PATH
//
// The card is the simulated ISO 7816 card of sim/ with a T=0 ATR: each XfrBlock's bytes reach it
// as one T=0 TPDU (header, then the data it asks for), so a command that brings data and wants
// data back is answered 61xx and its data waits for GET RESPONSE, and the GET CHALLENGE and ECHO
// commands give answers of any length up to 256 bytes. One command of its own, 80 E0 00 00, is
// never answered: the reader's exchange stays in flight for as long as a test needs (to unplug the
// reader in the middle of it). Runs until QEMU closes the connection.
#include <cacard/vscard_common.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "iso_card.h"
#include "t0_tpdu_protocol.h"

namespace {

// The command that the card leaves unanswered.
const uint8_t kHoldCommand[] = {0x80, 0xE0, 0x00, 0x00};

bool WriteAll(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t length) {
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = read(fd, bytes, length);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Header fields travel in network byte order.
bool Send(int fd, uint32_t type, uint32_t readerId, const std::vector<uint8_t>& payload) {
    uint32_t header[3] = {htonl(type), htonl(readerId), htonl(static_cast<uint32_t>(payload.size()))};
    return WriteAll(fd, header, sizeof header) && WriteAll(fd, payload.data(), payload.size());
}

bool Receive(int fd, uint32_t& type, uint32_t& readerId, std::vector<uint8_t>& payload) {
    uint32_t header[3];
    if (!ReadAll(fd, header, sizeof header)) return false;
    type = ntohl(header[0]);
    readerId = ntohl(header[1]);
    payload.resize(ntohl(header[2]));
    return ReadAll(fd, payload.data(), payload.size());
}

// VSC_Init: the magic as its four characters "VSCD", then version and capabilities in network
// byte order.
std::vector<uint8_t> InitPayload() {
    std::vector<uint8_t> bytes = {'V', 'S', 'C', 'D'};
    for (uint32_t word : {uint32_t{VSCARD_VERSION}, uint32_t{0}}) {
        uint32_t wire = htonl(word);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&wire);
        bytes.insert(bytes.end(), p, p + 4);
    }
    return bytes;
}

int Listen(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Serve(int fd) {
    SimIsoCardConfig config;
    config.atr = SimT0CardAtr();
    SimIsoCard card(config);
    std::vector<uint8_t> atr = card.Reset(false);

    const char name[] = "vscard_card";
    if (!Send(fd, VSC_Init, VSCARD_UNDEFINED_READER_ID, InitPayload()) ||
        !Send(fd, VSC_ReaderAdd, VSCARD_UNDEFINED_READER_ID, std::vector<uint8_t>(name, name + sizeof name - 1)))
        return 1;
    uint32_t readerId = VSCARD_UNDEFINED_READER_ID;
    uint32_t type = 0;
    uint32_t from = 0;
    std::vector<uint8_t> payload;
    while (Receive(fd, type, from, payload)) {
        switch (type) {
            case VSC_Init:
                break;
            case VSC_Error:
                // The answer to ReaderAdd carries the reader's id; the card goes in at once.
                if (readerId == VSCARD_UNDEFINED_READER_ID && payload.size() >= 4 && payload[3] == VSC_SUCCESS &&
                    payload[0] == 0 && payload[1] == 0 && payload[2] == 0) {
                    readerId = from;
                    if (!Send(fd, VSC_ATR, readerId, atr)) return 1;
                }
                break;
            case VSC_APDU: {
                if (payload.size() >= sizeof kHoldCommand &&
                    std::equal(kHoldCommand, kHoldCommand + sizeof kHoldCommand, payload.begin()))
                    break;
                SimXfrAnswer answer = SimT0TpduTransmit(card, payload, false);
                if (answer.mute) answer.data = {0x6F, 0x00};
                if (!Send(fd, VSC_APDU, readerId, answer.data)) return 1;
                break;
            }
            case VSC_Flush:
                if (!Send(fd, VSC_FlushComplete, readerId, {})) return 1;
                break;
            default:
                std::fprintf(stderr, "vscard_card: message type %u ignored\n", type);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vscard_card SOCKET-PATH\n");
        return 2;
    }
    int server = Listen(argv[1]);
    if (server < 0) {
        std::perror("vscard_card: listen");
        return 1;
    }
    int connection = accept(server, nullptr, nullptr);
    close(server);
    unlink(argv[1]);
    if (connection < 0) return 1;
    int result = Serve(connection);
    close(connection);
    return result;
}
