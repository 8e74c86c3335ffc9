// UTF-8 text beside the platform's 16-bit wide text: registry files and other text the emulator
// reads or writes on the Linux side are UTF-8, the registry holds UTF-16.
#pragma once

#include <string>

namespace ceplatform {

// False when `text` is not well-formed UTF-8 (overlong forms, surrogates and values beyond
// U+10FFFF included); characters beyond U+FFFF become surrogate pairs.
bool Utf8ToWide(const std::string& text, std::u16string* wide);
// False when `wide` holds a lone surrogate.
bool WideToUtf8(const std::u16string& wide, std::string* text);

}  // namespace ceplatform
