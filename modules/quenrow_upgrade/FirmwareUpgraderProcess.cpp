#include "FirmwareUpgrader.h"

namespace Quenrow
{

// Placeholder until the upgrade sequence lands: a job fails without touching the device.
void FirmwareUpgrader::run()
{
    jobSucceeded = false;
    errorMessage = "Firmware upgrades are not available in this build";
}

} // namespace Quenrow
