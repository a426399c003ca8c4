#pragma once

// Device values, the SysEx link and the platform seams it stands on.
#include "quenrow_core/DeviceID.h"
#include "quenrow_core/FirmwareVersion.h"
#include "quenrow_core/Settings.h"
