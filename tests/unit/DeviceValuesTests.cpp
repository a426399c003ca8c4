#include <gtest/gtest.h>
#include <quenrow_core/quenrow_core.h>

using Quenrow::FirmwareVersion;
