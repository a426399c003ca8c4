#pragma once

#include "ControlEndpoint.h"
#include "UsbPersonality.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace QuenrowSim
{

class UsbIpUnitServer;

/**
    One TCP connection from a usbip client. It answers one OP_REQ_DEVLIST (then closes) or
    one OP_REQ_IMPORT; after a successful import it carries the URB traffic of the
    attached device: USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK in, USBIP_RET_SUBMIT and
    USBIP_RET_UNLINK out. Endpoint 0 is served here, the bulk endpoints by the personality.

    Its own thread reads the socket and does all the device work; other threads only
    drop or close it. A malformed request ends the connection (after an import: with a drop).
*/
class UsbIpConnection
{
public:
    UsbIpConnection (int socketFd, UsbIpUnitServer& server);

    /** Closes the socket and waits for the connection's thread. */
    ~UsbIpConnection();

    void start();

    /**
        Any thread: makes the host let go of the device. The kernel's vhci does not notice
        a closed socket, but it disconnects on a header it cannot parse: send one, then close.
    */
    void drop (const juce::String& reason);

    /** Any thread: closes the socket without a word (server shutdown). */
    void close();

    bool hasFinished() const noexcept   { return finished; }

private:
    void run();

    // Before an import.
    bool serveOperation();
    void replyDeviceList (const UsbIp::OpHeader& request);
    bool replyImport (const UsbIp::OpHeader& request, const std::string& busId);

    // After an import.
    void serveUrbs();

    /** Returns once a request is there to read; meanwhile runs the personality's timers as they fall due. */
    void waitForRequestOrTimer();
    bool handleSubmit (const UsbIp::CmdSubmit& submit);
    void handleControlTransfer (const UsbIp::CmdSubmit& submit, const std::vector<uint8_t>& outData);
    void handleUnlink (const UsbIp::CmdUnlink& unlink);

    void sendRetSubmit (uint32_t seqNum, int32_t status, uint32_t actualLength, const std::vector<uint8_t>& inData);
    void sendRetUnlink (uint32_t seqNum, int32_t status);

    bool readExactly (uint8_t* buffer, size_t size);
    bool send (const std::vector<uint8_t>& bytes);

    UsbIpUnitServer& server;
    int fd;
    std::mutex sendLock;                  // whole messages; drop() takes it too
    bool dropped = false;                 // guarded by sendLock
    std::atomic<bool> finished { false };
    std::thread thread;

    // Connection thread only.
    std::unique_ptr<UsbPersonality> personality;
    std::unique_ptr<ControlEndpoint> control;
    std::map<uint32_t, uint32_t> packetsOfPendingSubmits;   // seqnum -> number_of_packets to echo

    JUCE_DECLARE_NON_COPYABLE (UsbIpConnection)
};

} // namespace QuenrowSim
