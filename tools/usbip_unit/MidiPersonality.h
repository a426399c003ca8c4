#pragma once

#include "UsbPersonality.h"
#include <quenrow_sim/SimTranscript.h>
#include <quenrow_sim/SimUnit.h>
#include <array>
#include <deque>

namespace QuenrowSim
{

/**
    The running firmware as a class-compliant USB-MIDI device. SysEx from the host arrives
    in 4-byte event packets (CIN 0x4 start or continue, 0x5/0x6/0x7 end) and is put back
    together per cable; whole messages go to the unit. Its replies go out as event packets
    on cable 0 and on the cable the request came in on: the application listens on the
    first port named after the model ("<model> MIDI 1", cable 0) and sends on "<model> Commands"
    (cable 1). Replies wait for the host's bulk IN submits, which Linux keeps queued.
*/
class MidiPersonality final : public UsbPersonality
{
public:
    MidiPersonality (SimUnit& unit, int session, SimTranscript& transcript, Completion completion);

    const UsbDescriptors& getDescriptors() const override   { return descriptors; }
    void submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData) override;
    bool unlink (uint32_t seqNum) override;
    bool isCurrent() const override;

    /** Longest SysEx taken from the host; longer ones are dropped. */
    static constexpr size_t maxSysExLength = 4096;

    /** Reply bytes held for the host at most; beyond that the oldest are dropped. */
    static constexpr size_t maxQueuedBytes = 65536;

    /** USB-MIDI event packets for one SysEx message on a cable. */
    static std::vector<uint8_t> encodeSysEx (int cable, const std::vector<uint8_t>& message);

private:
    void takeEventPacket (const uint8_t* packet);
    void deliverSysEx (int cable, const std::vector<uint8_t>& message);
    void completePendingIns();

    SimUnit& unit;
    const int session;
    SimTranscript& transcript;
    Completion complete;
    UsbDescriptors descriptors;

    std::array<std::vector<uint8_t>, 16> assembly;   // per cable: the SysEx being received
    std::array<bool, 16> assemblyOverflowed {};

    struct PendingIn { uint32_t seqNum; uint32_t length; };
    std::deque<PendingIn> pendingIns;
    std::deque<uint8_t> toHost;
};

} // namespace QuenrowSim
