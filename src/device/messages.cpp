// Message routing: the host's handler when set, standard output otherwise.
#include "device/messages.h"

#include "device/call_scope.h"
#include "device/handler_slot.h"

#include <atomic>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "torv/torv.h"

namespace torv {
namespace {
// Static storage: it outlives every thread that might still be messaging.
HandlerSlot<TORVMessageHandler>& messageSlot() {
    static HandlerSlot<TORVMessageHandler>* slot = new HandlerSlot<TORVMessageHandler>();
    return *slot;
}
thread_local std::string tLastError;

// Messages go out from the guards' failure paths too, so nothing here may
// throw: without memory the last-error text keeps what fits.
void emit(int level, const char* text) noexcept {
    if (level >= kError) {
        try {
            tLastError = text;
        } catch (...) {
            tLastError.assign(text, strnlen(text, tLastError.capacity()));
        }
    }
    const auto* h = messageSlot().get();
    if (h) {
        scope::OutsideCall host;
        h->fn(level, text, h->user);
        return;
    }
    fputs(text, stdout);
}

void vmessage(int level, const char* format, va_list args) noexcept {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof(small)) {
        emit(level, small);
        return;
    }
    char* big = static_cast<char*>(malloc(size_t(n) + 1));
    if (!big) {
        emit(level, small);  // the text cut short
        return;
    }
    vsnprintf(big, size_t(n) + 1, format, args);
    emit(level, big);
    free(big);
}
}  // namespace

void message(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(level, format, args);
    va_end(args);
}

void fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(kError, format, args);
    va_end(args);
    throw Failure(status);
}

void setLastError(const char* text) { tLastError = text ? text : ""; }
const char* lastError() { return tLastError.c_str(); }

}  // namespace torv

extern "C" {

TORV_API void TORVSetMessageHandler(TORVMessageHandler handler, void* user) {
    torv::messageSlot().set(handler, user);
}

TORV_API const char* TORVLastError(void) { return torv::lastError(); }

}  // extern "C"
