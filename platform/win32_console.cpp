// The operator's console on Windows: bytes from standard input (a console
// or a pipe) and Ctrl-C, Ctrl-Break or the closing console window taken as
// interrupt events.  A reader thread waits in ReadFile, so that the main
// thread can wait for a byte and an interrupt at once.  Standard output is
// switched to binary, so that the dialogue's bytes are those of POSIX; a
// write to it that fails (its reader has gone) is only reported.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h> // before windows.h, which would bring the old winsock.h

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/platform.h"

static HANDLE interrupt_event; // auto-reset: one per Ctrl-C
static HANDLE byte_ready;      // auto-reset: `next_byte` holds the next byte, or the input ended
static HANDLE byte_taken;      // auto-reset: the reader may read the next byte
static std::atomic<bool> interrupted{false};
static char next_byte;
static bool input_ended = false; // set by the reader before byte_ready

static BOOL WINAPI on_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    interrupted = true;
    SetEvent(interrupt_event);
    return TRUE;
}

static DWORD WINAPI reader(void *) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    bool console = GetFileType(in) == FILE_TYPE_CHAR;
    for (;;) {
        char ch;
        DWORD n = 0;
        BOOL ok = ReadFile(in, &ch, 1, &n, nullptr);
        if (ok && n == 1) {
            next_byte = ch;
            SetEvent(byte_ready);
            WaitForSingleObject(byte_taken, INFINITE);
            continue;
        }
        // A console read that Ctrl-C broke off returns nothing: that is the
        // interrupt, not the end of input.
        if (console && (GetLastError() == ERROR_OPERATION_ABORTED || ok)) {
            Sleep(50);
            if (interrupted.exchange(false)) continue;
        }
        input_ended = true;
        SetEvent(byte_ready);
        return 0;
    }
}

int plat_console_start(void) {
    if (interrupt_event) return 0;
    _setmode(_fileno(stdout), _O_BINARY);
    interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    byte_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    byte_taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interrupt_event || !byte_ready || !byte_taken) return -1;
    if (!SetConsoleCtrlHandler(on_ctrl, TRUE)) return -1;
    HANDLE t = CreateThread(nullptr, 0, reader, nullptr, 0, nullptr);
    if (!t) return -1;
    CloseHandle(t);
    return 0;
}

int plat_console_read(char *ch) {
    if (!interrupt_event && plat_console_start() != 0) return PLAT_CONSOLE_END;
    static bool ended = false;
    if (ended) {
        WaitForSingleObject(interrupt_event, INFINITE);
        return PLAT_CONSOLE_INTERRUPT;
    }
    HANDLE both[2] = {interrupt_event, byte_ready};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
        interrupted = false;
        return PLAT_CONSOLE_INTERRUPT;
    }
    if (input_ended) {
        ended = true;
        return PLAT_CONSOLE_END;
    }
    *ch = next_byte;
    SetEvent(byte_taken);
    return PLAT_CONSOLE_BYTE;
}

int plat_console_write(const char *text, size_t len) {
    bool ok = (len == 0 || fwrite(text, 1, len, stdout) == len) && fflush(stdout) == 0;
    if (!ok) clearerr(stdout); // the next write tries again
    return ok ? 0 : -1;
}
