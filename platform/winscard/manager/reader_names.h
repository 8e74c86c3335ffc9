// The smart-card resource manager's list of readers: the names drivers introduce, each with the
// stream device that serves it. It lives in the platform library so that it exists once per
// process, however the PC/SC library is reached.
#pragma once

#include "windows.h"

namespace ceplatform {

typedef ULONG_PTR ScardContext;

// PC/SC result codes (the values of the published smart-card API).
constexpr LONG kScardSuccess = 0;
constexpr LONG kScardInvalidHandle = static_cast<LONG>(0x80100003u);
constexpr LONG kScardInvalidParameter = static_cast<LONG>(0x80100004u);
constexpr LONG kScardUnknownReader = static_cast<LONG>(0x80100009u);
constexpr LONG kScardDuplicateReader = static_cast<LONG>(0x8010001Bu);
constexpr LONG kScardNoService = static_cast<LONG>(0x8010001Du);

// A driver calls these with no context (0). Names compare without regard to case.
LONG IntroduceReaderName(ScardContext context, LPCWSTR readerName, LPCWSTR deviceName);
LONG ForgetReaderName(ScardContext context, LPCWSTR readerName);

}  // namespace ceplatform
