// The drivers' profiles, one per reader model, which the scenario loader reads to build each
// model's hardware. The table is generated at build time from the model list
// (profiles/models.cmake), each profile compiled here under a name of its own.
#pragma once

#include <cstddef>

#include "model_profile.h"

struct NamedProfile {
    const char* name;  // the model code in lower case, as the driver library is named
    const ModelProfile* profile;
};

extern const NamedProfile modelProfiles[];
extern const size_t modelProfileCount;
