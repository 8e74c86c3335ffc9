// The application of the simulated ISO 7816-4 card: a file system of transparent files, a
// challenge generator and an echo command.
//
// Commands (CLA INS, then what P1 P2 and the body carry):
//   00 A4  SELECT by file id: P1 00; P2 00 answers the FCP template (62 .. 80 size 82 type 83 id),
//          P2 0C answers nothing; Lc 2, the file id. 3F00 is the master file (a DF).
//   00 B0  READ BINARY of the current EF from offset P1 P2 (P1 bit 8 clear), Le bytes; an Le
//          beyond the end gives the bytes there are with 6282.
//   00 D6  UPDATE BINARY of the current EF at offset P1 P2 with the data.
//   00 84  GET CHALLENGE: Le bytes of a pseudo-random sequence (P1 P2 00 00).
//   00 C0  GET RESPONSE: the data a T=0 answer left waiting with 61xx (P1 P2 00 00); fewer bytes
//          than wait give 61xx again, more give 6Cxx.
//   80 EE  ECHO (proprietary): answers its data as it came, short or extended (P1 P2 00 00).
//
// A variable answer (FCP, echo) follows Le: none without Le, all of it when Le covers it, and
// 6Cxx (xx: its length) when Le is too short, or 6700 for an answer longer than 256 bytes.
// Status words: 9000 done; 6282 end of file before Le bytes; 6700 wrong length; 6A82 file not
// found; 6A84 not enough room in the file; 6A86 wrong P1 P2; 6B00 offset beyond the file; 6985
// nothing waiting for GET RESPONSE; 6986 no current EF; 6D00 unknown instruction; 6E00 unknown
// class.
//
// Files keep their contents across resets; the current file and a waiting answer do not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "apdu.h"
#include "windows.h"

constexpr WORD kSimMasterFile = 0x3F00;
constexpr WORD kSimSmallFile = 0x0101;   // 32 bytes: 00 01 .. 1F
constexpr WORD kSimLargeFile = 0x0102;   // 1024 bytes: the low byte of each offset
constexpr BYTE kSimEchoClass = 0x80;
constexpr BYTE kSimEchoInstruction = 0xEE;

// How a T=0 card treats a command header: data goes to the card or comes from it.
enum class SimCommandKind { unknownClass, unknownInstruction, toCard, fromCard };

class SimCardApplication {
public:
    SimCardApplication();

    // Adds or replaces a transparent EF.
    void PutFile(WORD fileId, std::vector<BYTE> contents);
    std::optional<std::vector<BYTE>> File(WORD fileId) const;
    void ResetSession();

    // One whole command APDU; the answer is the response data followed by SW1 SW2.
    std::vector<BYTE> Process(const std::vector<BYTE>& command);
    SimCommandKind Classify(BYTE cla, BYTE ins) const;
    // A T=0 card that cannot send data with its status keeps it here for GET RESPONSE.
    void HoldResponse(std::vector<BYTE> data, WORD status);

private:
    struct SimFile {
        bool directory = false;
        std::vector<BYTE> contents;
    };
    struct Answer {
        std::vector<BYTE> data;
        WORD status = 0;
    };
    Answer Dispatch(const std::vector<BYTE>& command);
    Answer Select(const SimApdu& apdu);
    Answer ReadBinary(const SimApdu& apdu);
    Answer UpdateBinary(const SimApdu& apdu);
    Answer GetChallenge(const SimApdu& apdu);
    Answer GetResponse(const SimApdu& apdu);
    Answer Echo(const SimApdu& apdu);
    SimFile* CurrentEf();

    std::map<WORD, SimFile> files_;
    std::optional<WORD> current_;
    std::vector<BYTE> held_;
    WORD heldStatus_ = 0;
    uint32_t challengeState_ = 0x2545F491u;
};
