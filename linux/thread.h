// Joinable and detached threads, their names, and the agent's signal mask.
#pragma once
#include <pthread.h>

typedef pthread_t ThreadHandle;
typedef void* (*ThreadRoutine)(void*);

// Starts routine(arg) on a new joinable thread with default attributes.
// Returns 0, or the error number when the thread could not be created
// (callers that must survive this report it; the rest ignore it).
int initThread(ThreadRoutine routine, void* arg, ThreadHandle* handle);
// Starts routine(arg) on a detached thread; 0 or the error number.
int initDetachedThread(ThreadRoutine routine, void* arg);
// Joins the thread and discards its result.
void waitForThreadExit(ThreadHandle handle);
// Names the calling thread for top -H, gdb and /proc/<pid>/task/*/comm: at
// most 15 characters ("tarq-" and the thread's job), longer names are cut.
void setThreadName(const char* name);

#include <signal.h>

// Blocks every signal in signos (count of them) in the calling thread's mask
// and fills set with them: called before any thread exists, so that only a
// thread that waits for them with waitForSignal ever takes them, and no
// signal handler (with its narrow list of safe calls) is needed.
void blockSignals(const int* signos, int count, sigset_t* set);
// Waits for one of the signals in set; returns its number.
int waitForSignal(const sigset_t* set);
