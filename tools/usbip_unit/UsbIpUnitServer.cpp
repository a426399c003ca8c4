/*
 * Listens on a loopback TCP port and gives each accepted socket, up to a limit, its own connection
 * object, which calls back here to list, import and release the simulated unit. Importing picks
 * the face from the unit's state and records which connection holds it. State changes arrive
 * through a listener set in the constructor, which logs them and puts the end of a restart or a
 * replug on the clock. connectionsLock guards the connection list and the attachment, fileLock the
 * output files, and the counters are atomics. Clients can connect only after start has succeeded;
 * stop acts once and writes the final files.
 */
#include "UsbIpUnitServer.h"
#include "BootloaderPersonality.h"
#include "MidiPersonality.h"
#include <quenrow_sim/SimWire.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QuenrowSim
{

namespace
{
    // Counts the entries in the connection list, so with 32 held the next client is closed
    // straight after being accepted.
    constexpr size_t maxConnections = 32;

    // These words are written to state.txt, so renaming one changes what its readers see. With no
    // default label, a compiler can warn when a new enumerator is left out.
    const char* stateKey (UnitState state)
    {
        switch (state)
        {
            case UnitState::firmware:               return "firmware";
            case UnitState::bootloader:             return "bootloader";
            case UnitState::restartingToBootloader: return "restartingToBootloader";
            case UnitState::restartingToFirmware:   return "restartingToFirmware";
            case UnitState::unplugged:              return "unplugged";
        }

        return "unknown";
    }

    juce::String hex16 (uint16_t value)
    {
        // Pads to four digits: 42 becomes 0x002a.
        return "0x" + juce::String::toHexString ((int) value).paddedLeft ('0', 4);
    }

    bool writeAtomically (const juce::File& file, const void* data, size_t size)
    {
        // The data is complete under the .tmp name before the target is touched, so a failed write
        // leaves the former file as it was. Two writers of one target would share that name, which
        // is why the callers hold fileLock.
        const auto temporary = file.getSiblingFile (file.getFileName() + ".tmp");
        return temporary.replaceWithData (data, size) && temporary.moveFileTo (file);
    }
}

// Static because it runs in the constructor's initialiser list, before the unit exists.
UnitSetup UsbIpUnitServer::setupFor (const ServerOptions& o)
{
    UnitSetup s;
    s.modelCode = o.modelCode;
    s.versionRecord = o.versionRecord;
    s.oldFirmware = o.oldFirmware;
    // One option sets the delay in both directions.
    s.restartToBootloaderDelayMs = o.restartMs;
    s.restartToFirmwareDelayMs = o.restartMs;

    // Its bootloader starts no firmware whose version record is erased.
    s.initialState = o.startInBootloader || o.versionRecord == Wire::erasedVersion ? UnitState::bootloader : UnitState::firmware;
    return s;
}

UsbIpUnitServer::UsbIpUnitServer (const ServerOptions& o)
    : options (o),
      unit (setupFor (o)),
      faultPlan (o.faults)
{
    // Called on whichever thread changed the unit: a connection's or the clock's.
    unit.setStateListener ([this] (const UnitStateChange& change) { handleStateChange (change); });
}

UsbIpUnitServer::~UsbIpUnitServer()
{
    // Connections end while the listener is still set, so the changes they cause are still
    // recorded.
    stop();
    unit.setStateListener (nullptr);
}

bool UsbIpUnitServer::start (juce::String& error)
{
    // The image and the folder are checked before the socket is made, so a failure in either
    // leaves nothing listening.
    if (options.expectedImage != juce::File())
    {
        expectedImage = ExpectedImage::load (options.expectedImage, error);

        if (! expectedImage.has_value())
            return false;
    }

    if (options.stateDir != juce::File() && ! options.stateDir.createDirectory())
    {
        error = "cannot create " + options.stateDir.getFullPathName();
        return false;
    }

    listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) options.port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (listenFd < 0
        || ::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listenFd, 8) != 0)
    {
        error = "cannot listen on 127.0.0.1:" + juce::String (options.port) + ": " + juce::String (strerror (errno));
        return false;
    }

    // With port 0 the kernel picks a free port, so the real number is read back for getPort().
    socklen_t length = sizeof (address);
    ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length);
    port = ntohs (address.sin_port);

    startTimeMs = juce::Time::getMillisecondCounterHiRes();
    writeStateFile();
    // Started last: the image, the port and the start time are set without a lock and must be in
    // place before another thread can read them.
    acceptThread = std::thread ([this] { acceptLoop(); });
    return true;
}

void UsbIpUnitServer::stop()
{
    // A plain bool, so stop must not be called from two threads at once. A second call, such as
    // the destructor's after an explicit stop, returns here.
    if (std::exchange (stopped, true))
        return;

    // Set before the socket is shut down, so the accept thread takes the failing accept as the
    // end. It also makes importDevice refuse from now on.
    stopping = true;

    // The shutdown wakes a blocked accept. The descriptor is closed only after the join, so its
    // number cannot be reused while the accept thread still uses it.
    if (listenFd >= 0)
    {
        ::shutdown (listenFd, SHUT_RDWR);

        if (acceptThread.joinable())
            acceptThread.join();

        ::close (listenFd);
        listenFd = -1;
    }

    // The list is emptied under the lock but its connections are joined outside it, because an
    // ending connection calls detach(), which takes the same lock.
    std::list<std::unique_ptr<UsbIpConnection>> ending;

    {
        std::lock_guard<std::mutex> l (connectionsLock);
        ending.swap (connections);
    }

    // All are closed before the first is joined, so they wind down side by side.
    for (auto& c : ending)
        c->close();

    ending.clear();   // joins their threads
    // Written after the joins, so the last counts and transcript entries of the connections are
    // included.
    writeStateFile();
    writeExitFiles();
}

// Accept thread.
void UsbIpUnitServer::acceptLoop()
{
    juce::Thread::setCurrentThreadName ("usbip accept");

    while (! stopping)
    {
        const auto fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);

        if (fd < 0)
        {
            // An interrupted call or a client that hung up early is passed over; any other error
            // ends the loop.
            if (stopping || (errno != EINTR && errno != ECONNABORTED))
                return;

            continue;
        }

        // URB replies are small and latency is what the host measures.
        const int yes = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));

        // Done before the limit is checked, so finished connections give up their places to the
        // new client.
        reapFinishedConnections();

        {
            std::lock_guard<std::mutex> l (connectionsLock);

            // One thread each: a client that opens connections without end is turned away.
            if (connections.size() >= maxConnections)
            {
                ::close (fd);
                continue;
            }
        }

        auto connection = std::make_unique<UsbIpConnection> (fd, *this);
        // The move below empties the unique_ptr, so the plain pointer is kept for start(). It
        // stays valid because only this thread reaps, and stop() joins this thread before it takes
        // the list.
        auto* c = connection.get();

        {
            std::lock_guard<std::mutex> l (connectionsLock);
            connections.push_back (std::move (connection));
        }

        c->start();
    }
}

void UsbIpUnitServer::reapFinishedConnections()
{
    std::list<std::unique_ptr<UsbIpConnection>> finished;

    {
        std::lock_guard<std::mutex> l (connectionsLock);

        for (auto i = connections.begin(); i != connections.end();)
        {
            // A finished connection that is still attached stays until detach() has cleared the
            // pointer, so attached never points to a deleted object. The i++ steps past the node
            // before splice moves it to the other list.
            if ((*i)->hasFinished() && i->get() != attached)
                finished.splice (finished.end(), connections, i++);
            else
                ++i;
        }
    }

    finished.clear();   // joins outside the lock: their threads may still be leaving detach()
}

//==============================================================================
std::optional<UsbIp::DeviceRecord> UsbIpUnitServer::listDevice() const
{
    // Read once, so both tests below judge the same state.
    const auto state = unit.getState();

    if (state == UnitState::firmware)
        return UsbDescriptors::midiFirmware (unit.getModelName().toStdString(), unit.getVersionRecord()).record;

    if (state == UnitState::bootloader)
        return UsbDescriptors::bootloader (unit.getModelName().toStdString()).record;

    return std::nullopt;
}

std::unique_ptr<UsbPersonality> UsbIpUnitServer::importDevice (UsbIpConnection& importer, UsbPersonality::Completion completion)
{
    std::unique_ptr<UsbPersonality> personality;

    {
        // Held from the state check to the attachment, so two imports cannot interleave. The older
        // connection's drop() runs under it too and must not take this lock on the same thread.
        std::lock_guard<std::mutex> l (connectionsLock);

        // Session and state are read separately, then checked together: if the unit changed in
        // between, the import is refused rather than given a mismatched pair.
        const auto session = unit.getSession();
        const auto state = unit.getState();

        if (stopping || ! unit.isInSession (session, state))
            return nullptr;

        if (state == UnitState::firmware)
        {
            personality = std::make_unique<MidiPersonality> (unit, session, transcript, std::move (completion));
        }
        else if (state == UnitState::bootloader)
        {
            // Called on the importing connection's thread after each bulk transfer it counted.
            auto counted = [this] (int count) { if (count % 100 == 0) writeStateFile(); };
            // As the count runs from 1 to 250, the callback rewrites state.txt at 100 and 200
            // only.
            personality = std::make_unique<BootloaderPersonality> (unit, session, transcript, std::move (completion),
                                                                   faultPlan, bulkTransfers, std::move (counted));
        }
        else
        {
            // Restarting or unplugged: there is no face to attach, and an older attachment is left
            // alone.
            return nullptr;
        }

        // A client that imports again believes it holds nothing: let go of any older attachment.
        if (attached != nullptr && attached != &importer)
            attached->drop ("imported again");

        attached = &importer;
        ++imports;
    }

    // Done after the lock is released, so file work does not hold up other connections.
    logConnectionEvent (juce::String ("imported: ") + (unit.getState() == UnitState::firmware ? "USB-MIDI firmware" : "bootloader"));
    writeStateFile();
    return personality;
}

void UsbIpUnitServer::detach (UsbIpConnection& connection)
{
    std::lock_guard<std::mutex> l (connectionsLock);

    // A connection displaced by a later import no longer matches, so its end leaves the newer
    // attachment in place.
    if (attached == &connection)
        attached = nullptr;
}

void UsbIpUnitServer::logConnectionEvent (const juce::String& text)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbCall;
    e.text = "usbip " + text;
    transcript.add (std::move (e));
}

//==============================================================================
// Any thread: whichever caused the change (a connection's, or the clock's).
void UsbIpUnitServer::handleStateChange (const UnitStateChange& change)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::stateChange;
    e.unitIndex = 0;
    e.from = change.from;
    e.to = change.to;

    if (change.delayMs > 0)
        e.text = "for " + juce::String (change.delayMs) + " ms";

    transcript.add (std::move (e));

    const bool restarting = change.to == UnitState::restartingToBootloader || change.to == UnitState::restartingToFirmware;

    if (restarting && change.delayMs > 0)
    {
        // The restart ends on the clock's thread.
        const auto token = change.restartToken;
        // The token is copied because change may be gone when the clock runs this; it tells the
        // unit which restart is meant.
        clock.schedule (change.delayMs, [this, token] { unit.completeRestart (token); });
    }

    if (change.to == UnitState::unplugged)   // only a fault pulls the plug; it goes back in on the clock's thread
        clock.schedule (options.replugAfterMs, [this] { unit.plugIn(); });

    writeStateFile();
}

juce::String UsbIpUnitServer::describeState() const
{
    juce::String s;
    s << "state=" << stateKey (unit.getState()) << "\n"
      << "version=" << hex16 (unit.getVersionRecord()) << "\n"
      << "session=" << unit.getSession() << "\n"
      << "bulkTransfers=" << bulkTransfers.load() << "\n"
      << "imports=" << imports.load() << "\n";

    // These lines appear only when an expected image was loaded, and the flash is compared afresh
    // on each call.
    if (expectedImage.has_value())
    {
        s << "flashMatchesImage=" << (expectedImage->flashMatches (unit) ? "yes" : "no") << "\n"
          << "unusedCodePagesErased=" << (expectedImage->unusedCodePagesErased (unit) ? "yes" : "no") << "\n"
          << "expectedVersion=" << hex16 (expectedImage->getVersionBlob()) << "\n";
    }

    return s;
}

void UsbIpUnitServer::writeStateFile()
{
    if (options.stateDir == juce::File())
        return;

    // The text is made under the lock as well; made earlier, an older text could overwrite a newer
    // one.
    std::lock_guard<std::mutex> l (fileLock);
    const auto text = describeState().toStdString();
    writeAtomically (options.stateDir.getChildFile ("state.txt"), text.data(), text.size());
}

void UsbIpUnitServer::writeExitFiles()
{
    if (options.stateDir == juce::File())
        return;

    std::lock_guard<std::mutex> l (fileLock);
    // Each line with its time since the server started, so that the rig's timing can be read off.
    juce::String text ("# quenrow-usbip-unit transcript: milliseconds since start, entry\n");
    const auto entries = transcript.getEntries();

    // An entry at 1512.3 ms with a start at 1500 ms begins "12.3 0:" if it is the first.
    for (size_t i = 0; i < entries.size(); ++i)
        text << juce::String (entries[i].timeMs - startTimeMs, 1) << " " << (int) i << ": " << entries[i].toString() << "\n";

    const auto log = text.toStdString();
    writeAtomically (options.stateDir.getChildFile ("transcript.txt"), log.data(), log.size());

    std::vector<uint8_t> flash;
    flash.reserve ((size_t) Wire::numPages * Wire::pageWords * 4);

    // Pages go out in order, each word lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int page = 0; page < Wire::numPages; ++page)
        for (auto w : unit.getPage (page))
            for (int shift = 0; shift < 32; shift += 8)
                flash.push_back ((uint8_t) (w >> shift));

    writeAtomically (options.stateDir.getChildFile ("flash.bin"), flash.data(), flash.size());
}

} // namespace QuenrowSim
