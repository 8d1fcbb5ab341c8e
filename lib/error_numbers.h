// Error codes shared by the whole system. 0 is success; every failure the program finds
// itself is a negative code from this list, returned as an int and passed up unchanged.
// nuvixerror() (str_util.h) gives the text of any code.
#pragma once

// Named here: the codes the system itself returns. Other numbers of the table have texts
// in nuvixerror() but no name; give one here when code starts returning it.

inline constexpr int ERR_MALLOC = -101;
inline constexpr int ERR_WRITE = -103;
inline constexpr int ERR_FREAD = -104;
inline constexpr int ERR_FWRITE = -105;
inline constexpr int ERR_FOPEN = -108;
inline constexpr int ERR_RENAME = -109;
inline constexpr int ERR_UNLINK = -110;
inline constexpr int ERR_OPENDIR = -111;
inline constexpr int ERR_XML_PARSE = -112;
inline constexpr int ERR_NULL = -116;
inline constexpr int ERR_BUFFER_OVERFLOW = -118;
inline constexpr int ERR_OPEN = -121;
inline constexpr int ERR_BAD_FORMAT = -126;
inline constexpr int ERR_GETRUSAGE = -132;
inline constexpr int ERR_GETADDRINFO = -135;
inline constexpr int ERR_FGETS = -139;
inline constexpr int ERR_READDIR = -143;
inline constexpr int ERR_SHMGET = -144;
inline constexpr int ERR_SHMCTL = -145;
inline constexpr int ERR_SHMAT = -146;
inline constexpr int ERR_FORK = -147;
inline constexpr int ERR_EXEC = -148;
inline constexpr int ERR_NOT_EXITED = -149;
inline constexpr int ERR_SOCKET = -153;
inline constexpr int ERR_FCNTL = -154;
inline constexpr int ERR_NOT_FOUND = -161;
inline constexpr int ERR_FILE_MISSING = -163;
inline constexpr int ERR_KILL = -164;
inline constexpr int ERR_INVALID_PARAM = -178;
inline constexpr int ERR_BIND = -180;
inline constexpr int ERR_TIMEOUT = -182;
inline constexpr int ERR_MKDIR = -192;
inline constexpr int ERR_ALREADY_RUNNING = -194;
inline constexpr int ERR_FFLUSH = -216;
inline constexpr int ERR_FSYNC = -217;
inline constexpr int ERR_TRUNCATE = -218;
inline constexpr int ERR_DUP_NAME = -220;
inline constexpr int ERR_CHOWN = -223;
inline constexpr int ERR_RMDIR = -227;
inline constexpr int ERR_STATFS = -236;
inline constexpr int ERR_CHMOD = -239;
inline constexpr int ERR_STAT = -240;
