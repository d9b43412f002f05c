// The service name the core's own log lines go under; not for use outside foundation/.
#pragma once

inline constexpr const char* kZIRCoreService = "[ZiruzadaCore]";
