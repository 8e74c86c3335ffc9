// The command line of the two guest loops: [--count N] [--power] APDU-HEX..., the APDU's hex
// digits possibly spread over several arguments with blanks between them.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct LoopArguments {
    long count = 1;
    bool power = false;
    std::vector<unsigned char> apdu;
};

inline LoopArguments ReadLoopArguments(int argc, char** argv) {
    LoopArguments arguments;
    std::string digits;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            arguments.count = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--power") == 0) {
            arguments.power = true;
        } else {
            for (const char* c = argv[i]; *c != '\0'; ++c)
                if (std::isxdigit(static_cast<unsigned char>(*c))) digits += *c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        arguments.apdu.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return arguments;
}
