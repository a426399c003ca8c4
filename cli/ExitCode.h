#pragma once

/** The edition's exit statuses: distinct, so that a script can tell every outcome apart. */
struct ExitCode
{
    static constexpr int success = 0;           // done; for check: a newer or different firmware is published
    static constexpr int notInstalled = 1;      // upgrade: the question was answered no, or a downgrade without --allow-downgrade
    static constexpr int usageError = 2;        // bad arguments, or a version the list does not hold
    static constexpr int upToDate = 3;          // the unit already runs that firmware
    static constexpr int noDevice = 4;
    static constexpr int severalDevices = 5;
    static constexpr int networkOrFile = 6;     // the list or a firmware file could not be fetched, read, written, or was refused
    static constexpr int deviceFailure = 7;     // the unit did not answer usably, or the job failed on the unit's side
    static constexpr int oldBootloader = 8;     // the unit needs its bootloader upgraded first
    static constexpr int stoppedByUser = 130;   // a stop (Ctrl-C, SIGTERM, SIGHUP, the console closed), as a shell reports a program it interrupted
};
