#include <gtest/gtest.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include "support/RecordingDesktop.h"
#include "gui/BootloaderAccessCases.h"

using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
namespace Wire = QuenrowSim::Wire;

namespace
{
    /** A simulated host with one Tikka II 2.7 and a worker on it; the unit's bootloader is
        refused as the case says, every time. */
    struct RefusingDesk
    {
        RefusingDesk (const QuenrowTest::BootloaderRefusal& refusal, UnitState startIn)
        {
            auto setup = UnitSetup::tikkaII (Wire::versionBlob (2, 7));
            setup.initialState = startIn;
            world.addUnit (setup);
            world.faults().failUsbCall (refusal.call, refusal.libusbCode, -1);
        }

        juce::String expectedMessage (const QuenrowTest::BootloaderRefusal& refusal) const
        {
            return refusal.sentence + " (support info:  E=" + libusb_strerror ((libusb_error) refusal.libusbCode) + ")";
        }

        QuenrowSim::SimWorld world;
        QuenrowTest::RecordingDesktop desktop;
        Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { "https://127.0.0.1:1/", "https://quenrow.test" } };
        Quenrow::FirmwareUpgrader worker { nullptr, services };
    };
}

// Where the bootloader is found but cannot be opened, the owner reads what is in the way on
// this system, with the support info, and the unit is left in its bootloader untouched: at the
// check (the "Failed to communicate with device" box quotes it), and when an upgrade has just
// restarted the unit into its bootloader ("Firmware update failed" quotes it).
TEST (BootloaderAccess, ARefusedBootloaderIsExplainedAndLeftAlone)
{
    for (const auto& refusal : QuenrowTest::bootloaderRefusals())
    {
        SCOPED_TRACE (refusal.what);

        {
            RefusingDesk desk (refusal, UnitState::bootloader);
            EXPECT_FALSE (desk.worker.checkIfDeviceConnected());
            EXPECT_EQ (desk.worker.errorMessage, desk.expectedMessage (refusal));
            EXPECT_EQ (desk.world.usb().getTransferCount(), 0);
        }

        {
            RefusingDesk desk (refusal, UnitState::firmware);
            ASSERT_TRUE (desk.worker.checkIfDeviceConnected());
            EXPECT_FALSE (desk.worker.restartInBtlModeIfNeeded());
            EXPECT_EQ (desk.worker.errorMessage, desk.expectedMessage (refusal));
            EXPECT_EQ (desk.world.getUnit (0).getState(), UnitState::bootloader);
            EXPECT_EQ (desk.world.usb().getTransferCount(), 0);
        }
    }
}
