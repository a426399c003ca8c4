// The support trace on Linux: a proxy password in the environment never reaches the file, and a
// trace path that is a named pipe is refused at once (see CommandLineDesk.h).
#include "../CommandLineDesk.h"
#include <cstdlib>
#include <sys/stat.h>

using namespace CommandLineDesk;

namespace
{

/** Sets environment variables for one scope, as libcurl reads them for each request. */
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment (std::vector<std::pair<std::string, std::string>> values)
    {
        for (const auto& [name, value] : values)
        {
            const char* previous = std::getenv (name.c_str());
            saved.emplace_back (name, previous != nullptr ? std::optional<std::string> (previous) : std::nullopt);
            ::setenv (name.c_str(), value.c_str(), 1);
        }
    }

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                ::setenv (name.c_str(), value->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST (CommandLineTraceLinux, AProxyPasswordInTheEnvironmentNeverReachesTheTrace)
{
    Desk desk;
    desk.addUnit();
    const juce::TemporaryFile scratch (".txt");
    const auto trace = scratch.getFile();
    const juce::String password ("s3cret-Pw");

    // The proxy answers nothing (port 9, discard): reached only where no_proxy does not cover the server.
    const ScopedEnvironment proxy ({ { "https_proxy", "http://quenrow:" + password.toStdString() + "@127.0.0.1:9/" },
                                     { "HTTPS_PROXY", "quenrow:" + password.toStdString() + "@127.0.0.1:9" },
                                     { "no_proxy", "127.0.0.1" } });

    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--trace", trace.getFullPathName() }), 0) << desk.err.str();
    auto text = trace.loadFileAsString();
    EXPECT_FALSE (text.contains (password)) << text;
    EXPECT_TRUE (text.contains ("https_proxy=http://***@127.0.0.1:9/ HTTPS_PROXY=***@127.0.0.1:9 no_proxy=127.0.0.1")) << text;
    EXPECT_TRUE (text.contains ("firmware-tikka2-3.0.fw: status 200"));

    // Through the proxy: the request fails, the program names its trace, and still no password.
    const ScopedEnvironment direct ({ { std::string ("no_proxy"), std::string() } });
    EXPECT_EQ (desk.run ({ "check", "--json", "--trace", trace.getFullPathName() }), 6) << desk.err.str();
    EXPECT_TRUE (juce::String (desk.err.str()).contains ("The trace of this run is in " + trace.getFullPathName()));
    text = trace.loadFileAsString();
    EXPECT_TRUE (text.contains ("/?deviceid=16: failed (")) << text;
    EXPECT_FALSE (text.contains (password)) << text;
    EXPECT_FALSE (juce::String (desk.err.str() + desk.out.str()).contains (password));
}

TEST (CommandLineTraceLinux, ANamedPipeOrADeviceIsRefusedAtOnceAndNothingIsAsked)
{
    Desk desk;
    desk.addUnit();
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto pipe = folder.getChildFile ("trace.fifo");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);   // no reader: a blocking open would hang

    for (const auto& path : { pipe.getFullPathName(), juce::String ("/dev/null") })
    {
        SCOPED_TRACE (path);
        EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json", "--trace", path }), 6);
        EXPECT_EQ (desk.field ("outcome"), "write-failure");
        EXPECT_EQ (desk.field ("message"), "Cannot write the trace file " + path + ": not a regular file; nothing was sent to a unit");
        EXPECT_EQ (desk.world.transcript().size(), 0);
    }
}

} // namespace
