// The emulated device boots from a scenario file at the first PC/SC call of a process.
#pragma once

namespace ceplatform {

// When the environment variable CE_SCENARIO names a scenario, the first call has the scenario
// loader ("ceboot.dll") boot the device from it; every later call answers as the first did.
// False when the boot failed (the loader has printed why).
bool BootFromScenario();

}  // namespace ceplatform
