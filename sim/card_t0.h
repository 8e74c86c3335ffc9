// The card's side of the ISO 7816-3 T=0 character protocol. The reader sends a five-byte header
// CLA INS P1 P2 P3; the card answers procedure bytes: NULL (60) to ask for time, INS to take or
// send all remaining data, INS XOR FF to take or send one byte, or SW1 SW2 to end the command.
// P3 is Lc for a command that carries data to the card and Le for one that fetches data; an
// answer that cannot travel with the status (a command that took data) waits for GET RESPONSE
// behind 61xx, and a fetch whose Le differs from what the card has is answered 6Cxx.
#pragma once

#include <vector>

#include "card_application.h"

struct SimT0Behaviour {
    unsigned nullBytes = 0;   // NULL procedure bytes before each procedure byte and status
    bool byteByByte = false;  // INS XOR FF for every data byte instead of one INS
};

class SimCardT0 {
public:
    void Start();
    // Bytes from the reader in direct convention; the answer is every byte the card sends
    // before it next waits for input.
    std::vector<BYTE> Receive(const std::vector<BYTE>& bytes, SimCardApplication& application,
                              const SimT0Behaviour& behaviour);

private:
    std::vector<BYTE> OnHeader(SimCardApplication& application, const SimT0Behaviour& behaviour);
    std::vector<BYTE> SendData(SimCardApplication& application, const SimT0Behaviour& behaviour);
    std::vector<BYTE> RunCommand(SimCardApplication& application, const SimT0Behaviour& behaviour);

    std::vector<BYTE> header_;
    std::vector<BYTE> data_;
    bool takingData_ = false;
};
