// Messages, the last failure's text and the failure that unwinds an export.
//
// Every text the library has for its host goes through message(): to the
// handler set with TORVSetMessageHandler, or to standard output when none is
// set. Error-level texts also become the calling thread's last-error text.
// A failure deep inside a call (a device status, an allocation, a
// cancellation) throws Failure; the export's guard catches it, so no
// exception ever leaves the library.
#pragma once

#include <exception>

namespace torv {

enum MessageLevel : int { kInfo = 0, kWarning = 1, kError = 2 };

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void message(int level, const char* format, ...);

// Sets the calling thread's last-error text without emitting it.
void setLastError(const char* text);
const char* lastError();

// Thrown by checked device calls, failed allocations and cancellation; its
// text has already gone out as an error message.
struct Failure : std::exception {
    explicit Failure(int code) : status(code) {}
    int status;
    const char* what() const noexcept override { return "TORVDLL failure"; }
};
// Emits the text at error level and throws Failure(status).
// (The standard attribute comes first: clang takes no attribute list after a GNU one.)
#if defined(__GNUC__)
[[noreturn]] __attribute__((format(printf, 2, 3)))
#else
[[noreturn]]
#endif
void fail(int status, const char* format, ...);

}  // namespace torv
