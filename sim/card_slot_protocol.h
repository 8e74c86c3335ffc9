// What the slot protocols of the ISO card share: the ATR the card last gave, and the record of
// every PC_to_RDR_SetParameters the reader accepted (bProtocolNum and the protocol data
// structure), so that a test can assert the exact parameters a host set.
//
// SimTpduPassThrough is the reader at TPDU level for T=1 (and for a host that sends PPS): every
// XfrBlock goes to the card as it stands, like SimPassThrough, with the parameters recorded.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "atr_reading.h"
#include "slot_protocol.h"

struct SimParameterRecord {
    BYTE protocolNum;
    std::vector<BYTE> parameters;
};

class SimCardSlotProtocol : public SimSlotProtocol {
public:
    void Start(const std::vector<BYTE>& atr) override;
    void SetParameters(BYTE protocolNum, const std::vector<BYTE>& parameters) override;
    std::vector<SimParameterRecord> Parameters() const;

protected:
    SimAtrReading Atr() const;
    // The protocol the host set since the last reset, if any.
    std::optional<BYTE> ParametersProtocol() const;

private:
    mutable std::mutex lock_;
    SimAtrReading atr_;
    std::optional<BYTE> protocolSet_;
    std::vector<SimParameterRecord> parameters_;
};

class SimTpduPassThrough : public SimCardSlotProtocol {
public:
    using SimSlotProtocol::Transmit;
    void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) override;
};

// A PPS request travels as it is; PPSS FF is never a CLA and never a T=1 NAD.
constexpr BYTE kSimPpss = 0xFF;
