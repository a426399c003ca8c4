#include "MainComponent.h"

MainComponent::MainComponent (Quenrow::PlatformServices& services)
    : upgrader ([this] (bool success, juce::String message) { upgradeFinishedCallback (success, std::move (message)); },
                services),
      platform (services)
{
    checkButton.setName ("Check for updates...");
    closeButton.setName ("Close");

    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);

    checkButton.onClick = [this] { refreshDeviceAndFW(); };
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplication::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void MainComponent::resized()
{
    const int buttonWidth = juce::jmax (0, getWidth() - 150);
    const int buttonHeight = juce::jmax (0, getHeight() - 130);

    checkButton.setBounds (75, 35, buttonWidth, buttonHeight);
    closeButton.setBounds (75, 95, buttonWidth, buttonHeight);
}

void MainComponent::refreshDeviceAndFW()
{
}

void MainComponent::upgradeFinishedCallback (bool, juce::String)
{
}
