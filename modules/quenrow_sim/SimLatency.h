#pragma once

namespace QuenrowSim
{

/**
    Real waits the simulated hosts add, for benchmarks and timing tests. All zero by default,
    so tests run without waiting. Each host waits to absolute deadlines (SimWireClock), so
    n transfers take n times the latency in total, not n oversleeping sleeps. Restart times
    are per unit (UnitSetup, SimUnit::setRestartDelays).
*/
struct SimLatency
{
    int usbTransferMs = 0;          // added to every bulk transfer
    bool usbRealTimeouts = false;   // a read with no reply waits its full time-out before LIBUSB_ERROR_TIMEOUT
    int sysExReplyMs = 0;           // from the request being sent to its reply being delivered
};

} // namespace QuenrowSim
