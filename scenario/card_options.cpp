// The options of a "card" line: the ATR and convention, PPS and protocol behaviour, faults and
// the files of the card's application.
#include <functional>

#include "scenario_options.h"
#include "scenario_words.h"

namespace {

// Turns the words of a card line into settings of a ScenarioCard. ApplyCardOptions splits each
// word into a name and an optional value, finds the name in kCardOptions, checks that a value is
// present or absent as the entry demands, and runs the entry's handler. A handler returns an empty
// string on success and otherwise the message to report; the first message ends the work, with the
// earlier options already applied to the card. Words take effect in order, except the convention,
// which waits until all of them are read.
constexpr size_t kMinAtr = 2;   // TS and T0
constexpr size_t kMaxAtr = 33;  // ISO 7816-3
constexpr uint32_t kMaxIfsc = 254;
constexpr uint32_t kMaxNullBytes = 16;
constexpr size_t kFileIdDigits = 4;
constexpr size_t kMaxFileSize = 0x7FFF;  // READ BINARY reaches offsets up to 7FFF
constexpr BYTE kNegotiableT0 = 0x80;     // T0: TD1 follows, no historical bytes
constexpr BYTE kNegotiableTd1 = 0x80;    // TD1: TD2 follows, T=0
constexpr BYTE kNegotiableTd2 = 0x01;    // TD2: T=1

// The convention is held here instead of being written at once, because a later word may still
// replace the whole ATR. An empty optional means the line named no convention, which differs from
// an explicit "direct".
struct CardSettings {
    ScenarioCard* card;
    std::optional<bool> inverse;
};

using Handler = std::function<std::string(const std::optional<std::string>& value, CardSettings* settings)>;

// Handlers with takesValue set dereference the value without testing it, so ApplyCardOptions must
// check the flag before it calls apply.
struct CardOption {
    const char* name;
    bool takesValue;
    Handler apply;
};

std::string BadValue(const std::string& value, const std::string& name) {
    return "bad value " + Quoted(value) + " for " + Quoted(name);
}

std::string SetProtocols(const std::optional<std::string>& value, CardSettings* settings) {
    SimIsoCardConfig& config = settings->card->config;
    if (*value == "t0") {
        config.atr = SimT0CardAtr();
    } else if (*value == "t1") {
        config.atr = SimT1CardAtr();
    } else if (*value == "t0,t1" || *value == "t1,t0") {
        // Both orders of the names give the same ATR, with T=0 in TD1 and T=1 in TD2. ISO 7816-3
        // demands a check byte once T=1 is offered: the XOR of 80, 80 and 01 is 01.
        config.atr = SimAtrWithCheck({kSimDirectConvention, kNegotiableT0, kNegotiableTd1, kNegotiableTd2});
    } else {
        return BadValue(*value, "protocols") + " (t0, t1 or t0,t1)";
    }
    return std::string();
}

std::string SetAtr(const std::optional<std::string>& value, CardSettings* settings) {
    const std::optional<std::vector<BYTE>> atr = ParseScenarioHex(*value);
    if (!atr) {
        return BadValue(*value, "atr");
    }
    // The lower bound also guarantees that the first byte exists for the test below and for the
    // convention written later.
    if (atr->size() < kMinAtr || atr->size() > kMaxAtr) {
        return "an ATR holds 2 to 33 bytes";
    }
    if ((*atr)[0] != kSimDirectConvention && (*atr)[0] != kSimInverseConvention) {
        return "an ATR begins with 3B (direct convention) or 3F (inverse convention)";
    }
    settings->card->config.atr = *atr;
    return std::string();
}

std::string SetConvention(const std::optional<std::string>& value, CardSettings* settings) {
    if (*value != "direct" && *value != "inverse") {
        return BadValue(*value, "convention") + " (direct or inverse)";
    }
    settings->inverse = *value == "inverse";
    return std::string();
}

std::string SetPps(const std::optional<std::string>& value, CardSettings* settings) {
    SimPpsMode& pps = settings->card->config.pps;
    if (*value == "answer") {
        pps = SimPpsMode::answer;
    } else if (*value == "refuse") {
        pps = SimPpsMode::refuse;
    } else if (*value == "refuse-rate") {
        pps = SimPpsMode::refuseRate;
    } else if (*value == "ignore") {
        pps = SimPpsMode::ignore;
    } else {
        return BadValue(*value, "pps") + " (answer, refuse, refuse-rate or ignore)";
    }
    return std::string();
}

std::string SetIfsc(const std::optional<std::string>& value, CardSettings* settings) {
    const std::optional<uint32_t> ifsc = ParseScenarioNumber(*value, kMaxIfsc);
    // Zero is refused separately because the parser is given only the upper limit; ISO 7816-3
    // allows 1 to 254, which also fits the BYTE below.
    if (!ifsc || *ifsc == 0) {
        return BadValue(*value, "ifsc") + " (1 to 254)";
    }
    settings->card->config.ifsc = static_cast<BYTE>(*ifsc);
    return std::string();
}

std::string SetNullBytes(const std::optional<std::string>& value, CardSettings* settings) {
    const std::optional<uint32_t> count = ParseScenarioNumber(*value, kMaxNullBytes);
    // Zero is accepted here, unlike in SetIfsc, and asks for no NULL bytes.
    if (!count) {
        return BadValue(*value, "t0-nulls") + " (0 to 16)";
    }
    settings->card->config.t0.nullBytes = *count;
    return std::string();
}

// "file=0101:00112233": a transparent EF with its id and contents.
std::string AddFile(const std::optional<std::string>& value, CardSettings* settings) {
    const size_t colon = value->find(':');
    // Without a colon this takes the whole value as the id; the test below then rejects it before
    // the contents are cut out at colon + 1.
    const std::string id = value->substr(0, colon);
    const std::optional<std::vector<BYTE>> idBytes = ParseScenarioHex(id);
    if (colon == std::string::npos || id.size() != kFileIdDigits || !idBytes) {
        return BadValue(*value, "file") + " (a file id of four hex digits, ':', the contents in hex)";
    }
    // The id is big-endian: "0101" gives 01 << 8 | 01 = 0x0101.
    const WORD fileId = static_cast<WORD>((*idBytes)[0] << 8 | (*idBytes)[1]);
    if (fileId == kSimMasterFile) {
        return "file 3F00 is the master file";
    }
    const std::optional<std::vector<BYTE>> contents = ParseScenarioHex(value->substr(colon + 1));
    if (!contents) {
        return BadValue(*value, "file") + " (a file id of four hex digits, ':', the contents in hex)";
    }
    if (contents->size() > kMaxFileSize) {
        return "file " + id + " is larger than 32767 bytes";
    }
    // Files are appended, so a line may repeat this option to add several; an id used twice is not
    // checked here.
    settings->card->files.push_back({fileId, *contents});
    return std::string();
}

std::string SetT1Faults(const std::optional<std::string>& value, CardSettings* settings) {
    std::vector<SimT1Fault> faults;
    size_t start = 0;
    // The comparison includes the end of the string so that an empty last item is still seen.
    // "bad-edc,silent" has 14 characters: the items start at 0 and 8, then start becomes 15 and
    // the loop ends. "silent," leaves start at 7, equal to its size, and the empty name is
    // rejected, as is an empty value.
    while (start <= value->size()) {
        size_t end = value->find(',', start);
        end = end == std::string::npos ? value->size() : end;
        const std::string name = value->substr(start, end - start);
        if (name == "bad-edc") {
            faults.push_back(SimT1Fault::badEdc);
        } else if (name == "bad-length") {
            faults.push_back(SimT1Fault::badLength);
        } else if (name == "wrong-sequence") {
            faults.push_back(SimT1Fault::wrongSequence);
        } else if (name == "silent") {
            faults.push_back(SimT1Fault::silent);
        } else {
            return BadValue(name, "t1-faults") + " (bad-edc, bad-length, wrong-sequence, silent)";
        }
        start = end + 1;
    }
    // The list is stored only after every name has been accepted, and it replaces the list of an
    // earlier t1-faults word instead of adding to it.
    settings->card->t1Faults = faults;
    return std::string();
}

// A new option needs only a row here. Names must stay unique, since the lookup keeps the last row
// that matches.
const CardOption kCardOptions[] = {
    {"protocols", true, SetProtocols},
    {"atr", true, SetAtr},
    {"convention", true, SetConvention},
    {"pps", true, SetPps},
    {"ifsc", true, SetIfsc},
    {"t0-nulls", true, SetNullBytes},
    {"file", true, AddFile},
    {"t1-faults", true, SetT1Faults},
    {"mute", false,
     [](const std::optional<std::string>&, CardSettings* settings) {
         settings->card->config.mute = true;
         return std::string();
     }},
    {"refuse-ifs", false,
     [](const std::optional<std::string>&, CardSettings* settings) {
         settings->card->config.refuseIfsRequests = true;
         return std::string();
     }},
    {"t0-byte-by-byte", false,
     [](const std::optional<std::string>&, CardSettings* settings) {
         settings->card->config.t0.byteByByte = true;
         return std::string();
     }},
};

}  // namespace

std::string ApplyCardOptions(const std::vector<std::string>& options, ScenarioCard* card) {
    CardSettings settings{card, std::nullopt};
    for (const std::string& word : options) {
        const ScenarioOption option = SplitScenarioOption(word);
        const CardOption* found = nullptr;
        for (const CardOption& entry : kCardOptions) {
            found = option.name == entry.name ? &entry : found;
        }
        if (found == nullptr) {
            return "unknown card option " + Quoted(option.name);
        }
        if (found->takesValue && !option.value) {
            return Quoted(option.name) + " needs a value";
        }
        if (!found->takesValue && option.value) {
            return Quoted(option.name) + " takes no value";
        }
        const std::string fault = found->apply(option.value, &settings);
        if (!fault.empty()) {
            return fault;
        }
    }
    // The convention is the ATR's first byte, whichever ATR the line chose.
    if (settings.inverse) {
        // Only the first byte changes, so this works in whichever order the words came and
        // overrides the first byte given by atr. A check byte stays valid, because it covers the
        // bytes from T0 onward.
        card->config.atr[0] = *settings.inverse ? kSimInverseConvention : kSimDirectConvention;
    }
    return std::string();
}
