// The exit statuses of tolvexap-server and tolvexapctl: one table for both,
// as sysexits(3) names them where one fits, so a supervisor or a script
// reads a status the same whichever program gave it.
#pragma once

namespace tolvexap {

inline constexpr int kExitOk = 0;          // done; a server stopped by SIGINT or SIGTERM; --help, --version
inline constexpr int kExitFindings = 1;    // a problem found and reported, or a change declined
inline constexpr int kExitUsage = 2;       // bad arguments, options or settings; nothing written
inline constexpr int kExitDataError = 65;  // EX_DATAERR: input read, and malformed; nothing written
// EX_NOINPUT: a file or directory to read is missing, unreadable, or not
// what it should be (a data directory that is a file).
inline constexpr int kExitNoInput = 66;
// EX_UNAVAILABLE: the Redis store could not be reached or refused, or the
// address to listen on cannot be had.
inline constexpr int kExitUnavailable = 69;
inline constexpr int kExitInternal = 70;    // EX_SOFTWARE: an internal error
inline constexpr int kExitCantCreate = 73;  // EX_CANTCREAT: a file to make exists or cannot be made
inline constexpr int kExitIoError = 74;     // EX_IOERR: a read or write failed
// EX_TEMPFAIL: the lock, or a replay of the spool, not had in time; nothing
// written, and nothing of the spool dropped.
inline constexpr int kExitTempFail = 75;
inline constexpr int kExitNoPerm = 77;  // EX_NOPERM: this user may not use the data directory

}  // namespace tolvexap
