/* Marks for counting instructions of one part of a process under callgrind, called through
 * ctypes (benchmarks/suite_callgrind.py). Run the process with
 *     valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=FILE ...
 * so that everything before marks_start() (the interpreter's start, imports, numba's
 * compilation) runs uninstrumented, at valgrind's base speed; each marks_dump() then writes the
 * instructions since the last one to FILE.1, FILE.2, ... Outside valgrind every call does nothing.
 *
 *     cc -O2 -shared -fPIC -o libcallgrind_marks.so callgrind_marks.c
 */
#include <valgrind/callgrind.h>

int marks_running_on_valgrind(void) { return RUNNING_ON_VALGRIND; }

void marks_start(void) {
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
}

void marks_dump(const char* label) { CALLGRIND_DUMP_STATS_AT(label); }

void marks_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }
