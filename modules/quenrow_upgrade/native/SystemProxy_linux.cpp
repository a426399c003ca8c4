#include "../SystemProxy.h"

namespace Quenrow
{

// A Linux desktop hands its proxy to programs through the environment (https_proxy, no_proxy),
// which libcurl reads itself for every connection.
struct SystemProxy::Pimpl
{
};

SystemProxy::SystemProxy() = default;
SystemProxy::~SystemProxy() = default;

juce::String SystemProxy::proxyFor (const juce::String&, int, const std::function<bool()>&)
{
    return {};
}

} // namespace Quenrow
