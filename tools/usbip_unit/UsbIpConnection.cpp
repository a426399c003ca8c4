/*
 * Carries one usbip client from its first request to the end of its connection. run lets
 * serveOperation answer a single list or import; only an import whose reply went out leads on to
 * serveUrbs, which alternates between running due personality timers and reading the next 48-byte
 * header. Replies to submits all pass through sendRetSubmit, whether made here or handed over by
 * the personality through the completion callback. The map of pending submits has no lock, so
 * completions must arrive on the connection's own thread.
 */
#include "UsbIpConnection.h"
#include "UsbIpUnitServer.h"
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace QuenrowSim
{

namespace
{
    // A client that says nothing before its request is given up on; an attached one may idle for ever.
    constexpr int operationTimeoutSeconds = 10;

    // More URBs than any host keeps in flight on our three endpoints.
    constexpr size_t maxPendingSubmits = 256;

    void setReceiveTimeout (int fd, int seconds)
    {
        timeval t {};
        t.tv_sec = seconds;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof (t));
    }
}

UsbIpConnection::UsbIpConnection (int socketFd, UsbIpUnitServer& s)
    : server (s), fd (socketFd)
{
}

UsbIpConnection::~UsbIpConnection()
{
    // The shutdown makes a blocked recv or poll return, so the join can end. The descriptor is
    // released only after that, since the thread uses fd until then and the number could be given
    // out again.
    close();

    if (thread.joinable())
        thread.join();

    ::close (fd);
}

void UsbIpConnection::start()
{
    // Call once: assigning over a std::thread that is still joinable ends the program.
    thread = std::thread ([this] { run(); });
}

void UsbIpConnection::close()
{
    ::shutdown (fd, SHUT_RDWR);
}

void UsbIpConnection::drop (const juce::String& reason)
{
    {
        // Under the lock the malformed header cannot land inside a reply being sent, where the
        // host would take it for data. The flag then stops later replies, and a second drop sends
        // nothing more.
        std::lock_guard<std::mutex> l (sendLock);

        if (! dropped)
        {
            // command 0xffffffff: vhci_rx reports "unknown pdu" and shuts the port down.
            std::vector<uint8_t> malformed (UsbIp::urbHeaderSize, 0xFF);
            ::send (fd, malformed.data(), malformed.size(), MSG_NOSIGNAL);
            dropped = true;
        }
    }

    server.logConnectionEvent ("device dropped: " + reason);
    close();
}

// Connection thread.
void UsbIpConnection::run()
{
    juce::Thread::setCurrentThreadName ("usbip connection");

    if (serveOperation())
        serveUrbs();

    // A list, a refused import or the end of an attachment: the client sees the connection end.
    close();
    // detach gets the connection while its personality still exists. finished is set last, so
    // whoever sees it true finds control and personality already gone.
    server.detach (*this);
    control.reset();
    personality.reset();
    finished = true;
}

bool UsbIpConnection::readExactly (uint8_t* buffer, size_t size)
{
    size_t done = 0;

    while (done < size)
    {
        // Acknowledge at once: a relay that writes one request in two pieces (Nagle on its side)
        // would otherwise wait for our delayed ACK before sending the second.
        const int yes = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof (yes));

        const auto n = ::recv (fd, buffer + done, size - done, 0);

        if (n < 0 && errno == EINTR)
            continue;

        // 0 is the peer's end of stream; an expired receive timeout arrives here as -1. Bytes
        // already read are lost, so a caller has to stop after false.
        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
}

bool UsbIpConnection::send (const std::vector<uint8_t>& bytes)
{
    // Held for the whole message rather than for each piece, because ::send may take only part of
    // it.
    std::lock_guard<std::mutex> l (sendLock);

    if (dropped)
        return false;

    size_t done = 0;

    while (done < bytes.size())
    {
        const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
}

//==============================================================================
bool UsbIpConnection::serveOperation()
{
    setReceiveTimeout (fd, operationTimeoutSeconds);
    uint8_t header[UsbIp::opHeaderSize];

    if (! readExactly (header, sizeof (header)))
        return false;

    const auto request = UsbIp::OpHeader::parse (header);

    if (request.code == UsbIp::opReqDevlist)
    {
        replyDeviceList (request);
        return false;
    }

    if (request.code == UsbIp::opReqImport)
    {
        uint8_t busId[UsbIp::busIdSize];

        if (! readExactly (busId, sizeof (busId)))
            return false;

        // The bus id is a zero-terminated string within its 32 bytes.
        const auto* end = std::find (busId, busId + sizeof (busId), 0);

        if (end == busId + sizeof (busId))
            return false;

        return replyImport (request, std::string (reinterpret_cast<const char*> (busId), (size_t) (end - busId)));
    }

    server.logConnectionEvent ("refused operation 0x" + juce::String::toHexString ((int) request.code));
    return false;
}

void UsbIpConnection::replyDeviceList (const UsbIp::OpHeader&)
{
    const auto device = server.listDevice();

    // Header and a 4-byte device count; a device adds its 312-byte record and 4 bytes per
    // interface, so one with two interfaces makes 12 + 312 + 8 = 332 bytes.
    std::vector<uint8_t> reply (UsbIp::opHeaderSize + 4, 0);
    UsbIp::OpHeader { UsbIp::protocolVersion, UsbIp::opRepDevlist, 0 }.write (reply.data());
    UsbIp::putU32 (reply.data() + UsbIp::opHeaderSize, device.has_value() ? 1u : 0u);

    if (device.has_value())
        device->write (reply, true);

    send (reply);
}

bool UsbIpConnection::replyImport (const UsbIp::OpHeader&, const std::string& busId)
{
    // Called by the personality on this connection's thread.
    auto completion = [this] (uint32_t seqNum, int32_t status, uint32_t actualLength, const std::vector<uint8_t>& inData)
    {
        sendRetSubmit (seqNum, status, actualLength, inData);
    };

    // The bus id that recordFor gives the device. Any other leaves personality null, and the
    // client gets a bare 8-byte header with status 1.
    if (busId == "1-1")
        personality = server.importDevice (*this, completion);

    std::vector<uint8_t> reply (UsbIp::opHeaderSize, 0);
    UsbIp::OpHeader { UsbIp::protocolVersion, UsbIp::opRepImport, personality != nullptr ? 0u : 1u }.write (reply.data());

    if (personality == nullptr)
    {
        send (reply);
        return false;
    }

    personality->getDescriptors().record.write (reply, false);
    // The control endpoint is ready before the reply goes out, as the first URB may follow at
    // once. The receive timeout is lifted too, or an idle host would be cut off after 10 seconds.
    control = std::make_unique<ControlEndpoint> (personality->getDescriptors());
    setReceiveTimeout (fd, 0);
    return send (reply);
}

//==============================================================================
void UsbIpConnection::serveUrbs()
{
    for (;;)
    {
        waitForRequestOrTimer();
        uint8_t header[UsbIp::urbHeaderSize];

        if (! readExactly (header, sizeof (header)))
            return;

        const auto command = UsbIp::getU32 (header);
        bool wellFormed = false;

        // handleUnlink returns nothing and cannot fail, so the comma expression counts it as well
        // formed. Any other command leaves wellFormed false.
        if (command == UsbIp::cmdSubmit)
            wellFormed = handleSubmit (UsbIp::CmdSubmit::parse (header));
        else if (command == UsbIp::cmdUnlink)
            wellFormed = (handleUnlink (UsbIp::CmdUnlink::parse (header)), true);

        // The kernel would not notice a plain close, and would keep a dead device: drop it.
        if (! wellFormed)
        {
            drop ("malformed request, command " + juce::String ((juce::int64) command));
            return;
        }

        // A restart, an unplug or a power loss took the unit away from this face: let the host see it go.
        if (! personality->isCurrent())
        {
            drop ("the unit left " + juce::String (personality->getDescriptors().record.idProduct == UsbDescriptors::bootloaderProductId
                                                         ? "its bootloader" : "its firmware"));
            return;
        }
    }
}

void UsbIpConnection::waitForRequestOrTimer()
{
    for (;;)
    {
        // Negative means no timer is running, so the blocking read in serveUrbs can do the
        // waiting. With 20 and a silent client, poll returns 0 after 20 ms, the timers run and the
        // next wait is asked for.
        const auto waitMs = personality->getMsUntilTimer();

        if (waitMs < 0)
            return;

        pollfd p { fd, POLLIN, 0 };
        const auto ready = ::poll (&p, 1, waitMs);

        if (ready < 0 && errno == EINTR)
            continue;

        if (ready != 0)
            return;   // a request, or an error the read will meet

        personality->handleTimers();
    }
}

bool UsbIpConnection::handleSubmit (const UsbIp::CmdSubmit& submit)
{
    const auto length = submit.transferBufferLength;
    const auto endpoint = submit.basic.endpoint;

    if (length > UsbIp::maxTransferLength || submit.basic.direction > UsbIp::dirIn || endpoint > 15)
        return false;

    if (submit.numberOfPackets != 0 && submit.numberOfPackets != UsbIp::noIsoPackets)
        return false;   // isochronous: none of our endpoints is

    if (packetsOfPendingSubmits.size() >= maxPendingSubmits || packetsOfPendingSubmits.count (submit.basic.seqNum) > 0)
        return false;   // a flood, or a sequence number still in use

    std::vector<uint8_t> outData;

    // OUT data are read even when the endpoint will stall; left in the stream, they would be taken
    // for the next header.
    if (! submit.isIn())
    {
        outData.resize (length);

        if (length > 0 && ! readExactly (outData.data(), length))
            return false;
    }

    // Noted before the dispatch, because the answer can come from within these calls, and
    // sendRetSubmit looks the entry up and removes it.
    packetsOfPendingSubmits[submit.basic.seqNum] = submit.numberOfPackets;

    if (endpoint == 0)
        handleControlTransfer (submit, outData);
    else if (endpoint == 1)
        personality->submitBulk (submit.basic.seqNum, submit.isIn(), length, outData);
    else
        sendRetSubmit (submit.basic.seqNum, UsbIp::statusStall, 0, {});   // no such endpoint

    return true;
}

void UsbIpConnection::handleControlTransfer (const UsbIp::CmdSubmit& submit, const std::vector<uint8_t>& outData)
{
    const auto setup = UsbIp::SetupPacket::parse (submit.setup);
    auto result = control->handle (setup, submit.transferBufferLength, outData);

    // For OUT the length tells how many bytes were accepted: all that came, or none on failure.
    // The direction is that of the URB header, not of the setup packet.
    if (! submit.isIn())
        result.actualLength = result.status == UsbIp::statusOk ? (uint32_t) outData.size() : 0;

    sendRetSubmit (submit.basic.seqNum, result.status, result.actualLength, submit.isIn() ? result.inData : std::vector<uint8_t>());
}

void UsbIpConnection::handleUnlink (const UsbIp::CmdUnlink& unlink)
{
    // The personality is asked only about a submit still in the map; endpoint 0 is answered within
    // handleSubmit and so is never found here. After a cancel the entry is removed below, as
    // sendRetSubmit, which otherwise does it, is not called on this path.
    const bool wasPending = packetsOfPendingSubmits.count (unlink.unlinkSeqNum) > 0
                              && personality->unlink (unlink.unlinkSeqNum);

    if (wasPending)
        packetsOfPendingSubmits.erase (unlink.unlinkSeqNum);

    sendRetUnlink (unlink.basic.seqNum, wasPending ? UsbIp::statusUnlinked : UsbIp::statusOk);
}

void UsbIpConnection::sendRetSubmit (uint32_t seqNum, int32_t status, uint32_t actualLength, const std::vector<uint8_t>& inData)
{
    UsbIp::RetSubmit ret;
    ret.seqNum = seqNum;
    ret.status = status;
    ret.actualLength = actualLength;

    if (auto p = packetsOfPendingSubmits.find (seqNum); p != packetsOfPendingSubmits.end())
    {
        // Echoes the count the submit came with, 0 or 0xffffffff, and frees the sequence number
        // for reuse.
        ret.numberOfPackets = p->second;
        packetsOfPendingSubmits.erase (p);
    }

    std::vector<uint8_t> message (UsbIp::urbHeaderSize);
    ret.write (message.data());
    // Sends no more than inData holds: actualLength 8 with 18 bytes of data makes 48 + 8 = 56
    // bytes, and an answer with empty inData is the header alone.
    message.insert (message.end(), inData.begin(), inData.begin() + (long) std::min ((size_t) actualLength, inData.size()));
    send (message);
}

void UsbIpConnection::sendRetUnlink (uint32_t seqNum, int32_t status)
{
    std::vector<uint8_t> message (UsbIp::urbHeaderSize);
    UsbIp::RetUnlink { seqNum, status }.write (message.data());
    send (message);
}

} // namespace QuenrowSim
