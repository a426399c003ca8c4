#include "FirmwareUpgrader.h"

namespace Quenrow
{

juce::String FirmwareUpgrader::getErrorMsgForResult (BootloaderComm::command_result_t result) const
{
    // The support text is taken now, so it describes the exchange that just failed.
    return Quenrow::getErrorMsgForResult (result, bootloaderComm.getErrorInfoString());
}

} // namespace Quenrow
