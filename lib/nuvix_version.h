// The version of the NUVIX library this program is built with.
#pragma once

inline constexpr int NUVIX_MAJOR_VERSION = 7;
inline constexpr int NUVIX_MINOR_VERSION = 7;
inline constexpr int NUVIX_RELEASE = 0;
inline constexpr const char* NUVIX_VERSION_STRING = "7.7.0";
