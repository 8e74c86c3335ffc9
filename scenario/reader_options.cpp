// The options of a "reader" line: CCID class-descriptor values, slots, USB identifiers and
// descriptor faults.
#include <functional>

#include "scenario_options.h"
#include "scenario_words.h"

namespace {

// The exchange level is one of these dwFeatures bits, so SetLevel clears the whole group before it
// sets the chosen one.
constexpr DWORD kLevelBits = kSimLevelTpdu | kSimLevelShortApdu | kSimLevelExtendedApdu;
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr uint32_t kMinMessageLength = 16;     // header and a few bytes of data
constexpr uint32_t kMaxMessageLength = 65554;  // CCID: 65544 bytes of data and the 10-byte header
constexpr uint32_t kMaxIfsd = 254;
constexpr uint32_t kMaxSlots = 4;
constexpr BYTE kWrongDescriptorType = 0x22;  // anything but the CCID functional descriptor's 0x21

using Handler = std::function<std::string(const std::string& value, SimReaderConfig* config)>;

// `apply` changes the configuration and answers an empty text, or the fault to report for the
// line.
struct ReaderOption {
    const char* name;
    Handler apply;
};

std::string BadValue(const std::string& value, const std::string& name) {
    return "bad value " + Quoted(value) + " for " + Quoted(name);
}

// Every interface carries its own class descriptor, so one option word changes them all alike; the
// slots of a per-interface reader cannot be given different values here.
void ForEachDescriptor(SimReaderConfig* config, const std::function<void(SimCcidClassDescriptor&)>& change) {
    for (SimInterface& interface : config->interfaces) {
        change(interface.ccid);
    }
}

// An option that sets one 32-bit field of the class descriptor.
ReaderOption DescriptorField(const char* name, DWORD SimCcidClassDescriptor::*field, uint32_t min, uint32_t max) {
    // The captures are copies because the handler outlives this call; `name` stays valid because
    // the table passes string literals.
    return {name, [name, field, min, max](const std::string& value, SimReaderConfig* config) {
                // The upper bound goes to the number parser and the lower one is tested here: for
                // max-message, 15 is below the minimum of 16 and is refused, while 16 is set.
                const std::optional<uint32_t> number = ParseScenarioNumber(value, max);
                if (!number || *number < min) {
                    return BadValue(value, name);
                }
                // The whole field is replaced, so "features" also overwrites the level bits:
                // "level=tpdu features=0" ends with no level, while "features=0 level=tpdu" ends
                // with the TPDU bit set.
                ForEachDescriptor(config, [&](SimCcidClassDescriptor& ccid) { ccid.*field = *number; });
                return std::string();
            }};
}

std::string SetLevel(const std::string& value, SimReaderConfig* config) {
    DWORD level = 0;
    if (value == "tpdu") {
        level = kSimLevelTpdu;
    } else if (value == "short") {
        level = kSimLevelShortApdu;
    } else if (value == "extended") {
        level = kSimLevelExtendedApdu;
    } else {
        return BadValue(value, "level") + " (tpdu, short or extended)";
    }
    ForEachDescriptor(config, [&](SimCcidClassDescriptor& ccid) { ccid.dwFeatures = (ccid.dwFeatures & ~kLevelBits) | level; });
    return std::string();
}

// Bit 0 stands for T=0 and bit 1 for T=1, so both give 0x1 | 0x2 = 0x3. The pair is matched as
// whole text in either order; another spelling, such as "t0,t0", gives no value.
std::optional<DWORD> ProtocolBits(const std::string& value) {
    if (value == "t0") {
        return 0x1;
    }
    if (value == "t1") {
        return 0x2;
    }
    if (value == "t0,t1" || value == "t1,t0") {
        return 0x3;
    }
    return std::nullopt;
}

std::string SetProtocols(const std::string& value, SimReaderConfig* config) {
    const std::optional<DWORD> bits = ProtocolBits(value);
    if (!bits) {
        return BadValue(value, "protocols") + " (t0, t1 or t0,t1)";
    }
    ForEachDescriptor(config, [&](SimCcidClassDescriptor& ccid) { ccid.dwProtocols = *bits; });
    return std::string();
}

// The identifiers belong to the device and not to an interface, so one field is set. The limit
// 0xFFFF makes the narrowing to WORD lossless.
ReaderOption Identifier(const char* name, WORD SimReaderConfig::*field) {
    return {name, [name, field](const std::string& value, SimReaderConfig* config) {
                const std::optional<uint32_t> number = ParseScenarioNumber(value, 0xFFFF);
                if (!number) {
                    return BadValue(value, name);
                }
                config->*field = static_cast<WORD>(*number);
                return std::string();
            }};
}

void DropEndpoints(SimReaderConfig* config, BYTE attributes, bool in) {
    for (SimInterface& interface : config->interfaces) {
        std::vector<SimEndpoint> kept;
        for (const SimEndpoint& endpoint : interface.endpoints) {
            // Bit 7 of a USB endpoint address is the direction, set for IN, as in 0x81. An
            // endpoint stays if its type or its direction differs, so "no-bulk-in-endpoint" leaves
            // the bulk OUT endpoint in place.
            if (endpoint.attributes != attributes || ((endpoint.address & 0x80) != 0) != in) {
                kept.push_back(endpoint);
            }
        }
        interface.endpoints = kept;
    }
}

// Descriptor faults come after every other option, so that they spoil the final descriptors.
std::string ApplyDescriptorFault(const std::string& fault, SimReaderConfig* config) {
    if (fault == "no-strings") {
        config->strings.clear();
    } else if (fault == "no-languages") {
        config->languages.clear();
    } else if (fault == "no-class-descriptor") {
        for (SimInterface& interface : config->interfaces) {
            // `ccid` keeps its values, so a later "bad-class-descriptor" on the same line can
            // still build its bytes, and it then replaces this fault.
            interface.rawClassDescriptor = std::vector<BYTE>();
        }
    } else if (fault == "bad-class-descriptor") {
        for (SimInterface& interface : config->interfaces) {
            // The bytes come from the descriptor as the options left it. Byte 1, the descriptor
            // type, is the one that changes; the length and the other values stay as they were.
            std::vector<BYTE> bytes = interface.ccid.Bytes();
            bytes[1] = kWrongDescriptorType;
            interface.rawClassDescriptor = bytes;
        }
    } else if (fault == "no-interrupt-endpoint") {
        DropEndpoints(config, USB_ENDPOINT_TYPE_INTERRUPT, true);
    } else if (fault == "no-bulk-in-endpoint") {
        DropEndpoints(config, USB_ENDPOINT_TYPE_BULK, true);
    } else {
        return BadValue(fault, "fault");
    }
    return std::string();
}

}  // namespace

// Options take effect in the order of the line, so a repeated descriptor field or identifier keeps
// its last value. The first fault stops the work but does not undo earlier changes, so the caller
// must drop `config` when the answer is not empty.
std::string ApplyReaderOptions(const ReaderModel& model, const std::vector<std::string>& options,
                               SimReaderConfig* config) {
    const bool oneInterface = !model.perInterface;
    const ReaderOption table[] = {
        {"level", SetLevel},
        {"protocols", SetProtocols},
        DescriptorField("features", &SimCcidClassDescriptor::dwFeatures, 0, kMaxDword),
        DescriptorField("max-message", &SimCcidClassDescriptor::dwMaxCCIDMessageLength, kMinMessageLength,
                        kMaxMessageLength),
        DescriptorField("max-ifsd", &SimCcidClassDescriptor::dwMaxIFSD, 0, kMaxIfsd),
        DescriptorField("clock", &SimCcidClassDescriptor::dwDefaultClock, 0, kMaxDword),
        DescriptorField("max-clock", &SimCcidClassDescriptor::dwMaximumClock, 0, kMaxDword),
        DescriptorField("data-rate", &SimCcidClassDescriptor::dwDataRate, 0, kMaxDword),
        DescriptorField("max-data-rate", &SimCcidClassDescriptor::dwMaxDataRate, 0, kMaxDword),
        DescriptorField("mechanical", &SimCcidClassDescriptor::dwMechanical, 0, kMaxDword),
        Identifier("vendor-id", &SimReaderConfig::vendorId),
        Identifier("product-id", &SimReaderConfig::productId),
        {"slots",
         [oneInterface](const std::string& value, SimReaderConfig* target) {
             // SetOneInterfaceSlots takes one-interface models only, and this test keeps the
             // others away from it.
             if (!oneInterface) {
                 return std::string("'slots' does not apply to a reader with one interface per slot");
             }
             const std::optional<uint32_t> count = ParseScenarioNumber(value, kMaxSlots);
             if (!count || *count == 0) {
                 return BadValue(value, "slots") + " (1 to 4)";
             }
             SetOneInterfaceSlots(target, *count);
             return std::string();
         }},
    };
    std::vector<std::string> faults;
    for (const std::string& word : options) {
        const ScenarioOption option = SplitScenarioOption(word);
        if (option.name == "fault") {
            if (!option.value) {
                return "'fault' needs a value";
            }
            // An unknown fault name is noticed in the last loop and not here, so a mistake in
            // another option is reported first, even if it stands later on the line.
            faults.push_back(*option.value);
            continue;
        }
        const ReaderOption* found = nullptr;
        for (const ReaderOption& entry : table) {
            found = option.name == entry.name ? &entry : found;
        }
        if (found == nullptr) {
            return "unknown reader option " + Quoted(option.name);
        }
        if (!option.value) {
            return Quoted(option.name) + " needs a value";
        }
        const std::string fault = found->apply(*option.value, config);
        if (!fault.empty()) {
            return fault;
        }
    }
    for (const std::string& fault : faults) {
        const std::string message = ApplyDescriptorFault(fault, config);
        if (!message.empty()) {
            return message;
        }
    }
    return std::string();
}

// Slots may be spread over several interfaces, as on the per-interface models, so the search goes
// through all of them.
bool ReaderHasSlot(const SimReaderConfig& config, BYTE slot) {
    for (const SimInterface& interface : config.interfaces) {
        for (BYTE reported : interface.slots) {
            if (reported == slot) {
                return true;
            }
        }
    }
    return false;
}
