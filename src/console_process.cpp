/*
 * Carries console output to the C library's stdout and ends the process through exit(), which also
 * flushes buffered output.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "console.h"

void console_stdout_vprintf(const char* format, va_list args) { vprintf(format, args); }

void console_stdout_puts(const char* text) { fputs(text, stdout); }

void console_stdout_write(const char* text, size_t size) { fwrite(text, 1, size, stdout); }

void console_stdout_flush() { fflush(stdout); }

void process_exit(int status) { exit(status); }
