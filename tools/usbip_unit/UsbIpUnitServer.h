#pragma once

#include "ExpectedImage.h"
#include "ServerOptions.h"
#include "UsbIpConnection.h"
#include <quenrow_sim/SimScheduler.h>
#include <quenrow_sim/SimTranscript.h>
#include <quenrow_sim/SimUnit.h>
#include <atomic>
#include <list>

namespace QuenrowSim
{

/**
    Serves one simulated unit over usbip on 127.0.0.1, as bus id "1-1": its USB-MIDI face
    while the firmware runs, its bootloader face while the bootloader runs, nothing while
    it restarts or is unplugged. When the unit leaves a face, the attached device is dropped
    and the next import gets the other one. Keeps DIR/state.txt current when given a
    state folder, and writes the transcript and the flash there when stopped.

    Threads: an accept thread, one thread per connection, the scheduler's thread that
    completes restarts and plugs the unit back in. The unit's state listener runs on
    whichever of them caused the change.
*/
class UsbIpUnitServer
{
public:
    explicit UsbIpUnitServer (const ServerOptions& options);
    ~UsbIpUnitServer();

    /** Binds and starts accepting; false with a message when the port cannot be had. */
    bool start (juce::String& error);

    /** Ends every connection and writes the exit files (once). */
    void stop();

    int getPort() const noexcept    { return port; }
    SimUnit& getUnit() noexcept     { return unit; }
    SimTranscript& getTranscript() noexcept  { return transcript; }
    int getNumImports() const noexcept       { return imports; }
    int getNumBulkTransfers() const noexcept { return bulkTransfers; }

    /** Rewrites DIR/state.txt atomically. Any thread. */
    void writeStateFile();

    /** The text of state.txt. */
    juce::String describeState() const;

    //==============================================================================
    // For connections, on their threads.

    /** The record of the face the unit shows now, or nothing. */
    std::optional<UsbIp::DeviceRecord> listDevice() const;

    /** Attaches the unit's current face to this connection (dropping any other attachment), or nothing. */
    std::unique_ptr<UsbPersonality> importDevice (UsbIpConnection& importer, UsbPersonality::Completion completion);

    /** The connection has ended. */
    void detach (UsbIpConnection& connection);

    void logConnectionEvent (const juce::String& text);

private:
    void acceptLoop();
    void handleStateChange (const UnitStateChange& change);
    void reapFinishedConnections();
    void writeExitFiles();
    static UnitSetup setupFor (const ServerOptions& options);

    ServerOptions options;
    SimTranscript transcript;
    SimUnit unit;
    std::optional<ExpectedImage> expectedImage;
    BootloaderFaultPlan faultPlan;

    std::atomic<int> bulkTransfers { 0 };
    std::atomic<int> imports { 0 };

    double startTimeMs = 0;
    int listenFd = -1;
    int port = 0;
    std::thread acceptThread;
    std::atomic<bool> stopping { false };
    bool stopped = false;

    std::mutex connectionsLock;
    std::list<std::unique_ptr<UsbIpConnection>> connections;
    UsbIpConnection* attached = nullptr;   // guarded by connectionsLock

    std::mutex fileLock;

    // Last: its thread completes restarts on the unit, so it goes first.
    SimScheduler clock { "usbip unit clock" };

    JUCE_DECLARE_NON_COPYABLE (UsbIpUnitServer)
};

} // namespace QuenrowSim
