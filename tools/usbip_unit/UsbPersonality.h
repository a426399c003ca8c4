#pragma once

#include "UsbDescriptors.h"
#include <functional>

namespace QuenrowSim
{

/**
    What the unit shows on the bus while it is in one state, for one attachment: its
    descriptors and its bulk endpoints. Control transfers are the connection's own.

    Every member is called on the attached connection's thread, and so is the completion
    function (usually from inside submitBulk); there is no other thread here.
*/
class UsbPersonality
{
public:
    /** Sends USBIP_RET_SUBMIT for that submit; inData only for IN transfers. */
    using Completion = std::function<void (uint32_t seqNum, int32_t status, uint32_t actualLength, const std::vector<uint8_t>& inData)>;

    virtual ~UsbPersonality() = default;

    virtual const UsbDescriptors& getDescriptors() const = 0;

    /** A bulk transfer on endpoint 1 (OUT carries outData); completes now or later, or never if unlinked. */
    virtual void submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData) = 0;

    /** The host gave up on a submit: true when it was still pending (it will not complete). */
    virtual bool unlink (uint32_t seqNum) = 0;

    /** False once the unit has left the state and session this face belongs to: the device must go. */
    virtual bool isCurrent() const = 0;

    /** Milliseconds until handleTimers() is due (0: now), or -1 when nothing waits for the clock. */
    virtual int getMsUntilTimer() const     { return -1; }

    /** Does what has come due (a held-back reply going out). */
    virtual void handleTimers()             {}
};

} // namespace QuenrowSim
